/*
 * Produces a fresh key pair and the auxiliary keys a query requests. The secret key is sampled
 * from the context, the query's key types drive make_aux_keys, and all three results are returned
 * as messages for the caller to serialize. Only key_types is read from the query; its client
 * blocks are ignored.
 */
#include "homomorphic_operations/src/abstract/generate_key.h"

#include "context_utils/src/context/load_context.h"
#include "homomorphic_operations/client_query.h"
#include "homomorphic_operations/src/abstract/aux_keys.h"
#include "homomorphic_operations/src/abstract/key_material.h"
#include "serialization/hom_op.pb.h"
#include "serialization/parse_bytes.h"
#include "serialization/tensor_codec.h"

namespace homomorphic_operations {
namespace {

std::unique_ptr<google::protobuf::MessageLite> tensor_message(const at::Tensor& tensor) {
  auto holder = std::make_unique<tesvora_proto::TensorHolder>();
  serialization::tensor_to_holder(tensor, *holder);
  return holder;
}

}  // namespace

GeneratedKeys generate_key(std::string_view query_bytes, std::string_view context_bytes) {
  const ContextData context = context_utils::load_context(context_bytes);
  // The key is sampled before the query is parsed, so an invalid key type throws only after this
  // work is done.
  const auto [transformed_key, secret_key] = sample_secret_key(context);

  tesvora_proto::QueryClientSequentialHomOp query;
  serialization::parse_bytes(query_bytes, query);
  const ClientSequentialHomOp client_query = to_client_sequential_hom_op(query);

  const AuxKeySet keys = make_aux_keys(context, transformed_key, client_query.key_types);
  return {tensor_message(transformed_key), tensor_message(secret_key), aux_keys_to_message(keys)};
}

}  // namespace homomorphic_operations
