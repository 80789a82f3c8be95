#include "serialization/tensor_codec.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "serialization/message_limits.h"
#include "serialization/parse_bytes.h"

namespace serialization {
namespace {

constexpr const char* kUnsupported = "Unsupported data type";

tesvora_proto::DataType wire_type(at::ScalarType type) {
  switch (type) {
    case at::kFloat: return tesvora_proto::FLOAT;
    case at::kDouble: return tesvora_proto::DOUBLE;
    case at::kInt: return tesvora_proto::INT32;
    case at::kLong: return tesvora_proto::INT64;
    case at::kBool: return tesvora_proto::BOOL;
    case at::kComplexFloat: return tesvora_proto::COMPLEX_FLOAT;
    case at::kComplexDouble: return tesvora_proto::COMPLEX_DOUBLE;
    default: throw std::invalid_argument(kUnsupported);
  }
}

at::ScalarType memory_type(uint32_t dtype) {
  static constexpr at::ScalarType kTypes[] = {at::kFloat, at::kDouble,       at::kInt,          at::kLong,
                                              at::kBool,  at::kComplexFloat, at::kComplexDouble};
  if (dtype > 6) throw std::invalid_argument(kUnsupported);
  return kTypes[dtype];
}

// Bytes up to the end of the highest addressed element; the view over the
// message data must never reach past it.
uint64_t addressed_bytes(const std::vector<int64_t>& sizes, const std::vector<int64_t>& strides, uint64_t width) {
  uint64_t last = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] == 0) return 0;
    if (strides[i] < 0) throw std::runtime_error("TensorHolder has a negative stride");
    unsigned __int128 reach = static_cast<unsigned __int128>(sizes[i] - 1) * static_cast<uint64_t>(strides[i]);
    if (reach > (static_cast<unsigned __int128>(1) << 62) || last + reach > (uint64_t{1} << 62)) {
      throw std::invalid_argument("TensorHolder sizes and strides address more data than it holds");
    }
    last += static_cast<uint64_t>(reach);
  }
  return (last + 1) * width;
}

// What decoding a holder needs, after the checks that every holder passes.
struct HolderLayout {
  at::ScalarType type;
  std::vector<int64_t> sizes, strides;
  bool is_default;  // no sizes and no data: the zero-dimensional 0
};

HolderLayout checked_layout(const tesvora_proto::TensorHolder& holder) {
  HolderLayout layout{memory_type(static_cast<uint32_t>(holder.dtype())),
                      {holder.sizes().begin(), holder.sizes().end()},
                      {holder.strides().begin(), holder.strides().end()},
                      false};
  for (int64_t s : layout.sizes) {
    if (s < 0) throw std::runtime_error("TensorHolder has a negative size");
  }
  if (layout.strides.size() != layout.sizes.size()) {
    throw std::runtime_error("TensorHolder must carry one stride per dimension");
  }
  const std::string& data = holder.data();
  layout.is_default = layout.sizes.empty() && data.empty();
  if (!layout.is_default &&
      addressed_bytes(layout.sizes, layout.strides, c10::elementSize(layout.type)) > data.size()) {
    throw std::invalid_argument("TensorHolder data is shorter than its sizes and strides address");
  }
  // Zero or overlapping strides let a few bytes describe a huge tensor, which
  // decoding would expand.
  require_fits_message(dense_bytes(layout.sizes, c10::elementSize(layout.type)), "the TensorHolder's tensor");
  return layout;
}

bool is_element_aligned(const void* bytes) {
  return reinterpret_cast<uintptr_t>(bytes) % alignof(std::max_align_t) == 0;
}

at::Tensor copied_tensor(const HolderLayout& layout, const std::string& data) {
  const auto options = at::TensorOptions().dtype(layout.type);
  if (layout.is_default) return at::zeros({}, options);
  void* bytes = const_cast<char*>(data.data());
  if (is_element_aligned(bytes)) {
    return at::from_blob(bytes, layout.sizes, layout.strides, options).clone();
  }
  // Short strings live inside the message object without element alignment;
  // they are a few bytes, so the extra copy costs nothing.
  at::Tensor aligned = at::empty({static_cast<int64_t>(data.size())}, at::TensorOptions().dtype(at::kByte));
  std::memcpy(aligned.data_ptr(), data.data(), data.size());
  return at::from_blob(aligned.data_ptr(), layout.sizes, layout.strides, options).clone();
}

}  // namespace

void tensor_to_holder(const at::Tensor& tensor, tesvora_proto::TensorHolder& holder) {
  const auto dtype = wire_type(tensor.scalar_type());
  const at::Tensor dense = tensor.contiguous();
  holder.set_dtype(dtype);
  holder.clear_sizes();
  for (int64_t s : dense.sizes()) holder.add_sizes(s);
  holder.clear_strides();
  for (int64_t s : dense.strides()) holder.add_strides(s);
  const size_t bytes = static_cast<size_t>(dense.numel()) * dense.element_size();
  holder.set_data(bytes ? static_cast<const char*>(dense.data_ptr()) : "", bytes);
}

at::Tensor tensor_from_holder(const tesvora_proto::TensorHolder& holder) {
  return copied_tensor(checked_layout(holder), holder.data());
}

at::Tensor tensor_from_holder(tesvora_proto::TensorHolder&& holder) {
  const HolderLayout layout = checked_layout(holder);
  const std::string& data = holder.data();
  const auto options = at::TensorOptions().dtype(layout.type);
  // A row-major view is what the clone would give, so the bytes can stay
  // where the parser put them; other layouts are cloned as usual.
  if (layout.is_default || data.empty() || !is_element_aligned(data.data()) ||
      !at::from_blob(const_cast<char*>(data.data()), layout.sizes, layout.strides, options).is_contiguous()) {
    return copied_tensor(layout, data);
  }
  // Shared with the deleter, so the bytes are freed exactly once whether or
  // not the tensor gets made.
  const std::shared_ptr<std::string> owned(holder.release_data());
  return at::from_blob(
      owned->data(), layout.sizes, layout.strides, [owned](void*) {}, options);
}

at::Tensor tensor_from_bytes(std::string_view bytes) {
  tesvora_proto::TensorHolder holder;
  parse_bytes(bytes, holder);
  return tensor_from_holder(std::move(holder));
}

}  // namespace serialization
