#include "serialization/tensor_codec.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <vector>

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
  static constexpr at::ScalarType kTypes[] = {at::kFloat, at::kDouble, at::kInt, at::kLong,
                                              at::kBool, at::kComplexFloat, at::kComplexDouble};
  if (dtype > 6) throw std::invalid_argument(kUnsupported);
  return kTypes[dtype];
}

// Bytes up to the end of the highest addressed element; the view over the
// message data must never reach past it.
uint64_t addressed_bytes(const std::vector<int64_t>& sizes, const std::vector<int64_t>& strides,
                         uint64_t width) {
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
  const at::ScalarType type = memory_type(static_cast<uint32_t>(holder.dtype()));
  std::vector<int64_t> sizes(holder.sizes().begin(), holder.sizes().end());
  std::vector<int64_t> strides(holder.strides().begin(), holder.strides().end());
  for (int64_t s : sizes) {
    if (s < 0) throw std::runtime_error("TensorHolder has a negative size");
  }
  if (strides.size() != sizes.size()) {
    throw std::runtime_error("TensorHolder must carry one stride per dimension");
  }
  const std::string& data = holder.data();
  if (sizes.empty() && data.empty()) {
    // The default holder stands for the zero-dimensional 0.
    return at::zeros({}, at::TensorOptions().dtype(type));
  }
  const uint64_t width = c10::elementSize(type);
  if (addressed_bytes(sizes, strides, width) > data.size()) {
    throw std::invalid_argument("TensorHolder data is shorter than its sizes and strides address");
  }
  const auto options = at::TensorOptions().dtype(type);
  void* bytes = const_cast<char*>(data.data());
  if (reinterpret_cast<uintptr_t>(bytes) % alignof(std::max_align_t) == 0) {
    return at::from_blob(bytes, sizes, strides, options).clone();
  }
  // Short strings live inside the message object without element alignment;
  // they are a few bytes, so the extra copy costs nothing.
  at::Tensor aligned = at::empty({static_cast<int64_t>(data.size())}, at::TensorOptions().dtype(at::kByte));
  std::memcpy(aligned.data_ptr(), data.data(), data.size());
  return at::from_blob(aligned.data_ptr(), sizes, strides, options).clone();
}

at::Tensor tensor_from_bytes(const std::string& bytes) {
  tesvora_proto::TensorHolder holder;
  holder.ParseFromString(bytes);
  return tensor_from_holder(holder);
}

}  // namespace serialization
