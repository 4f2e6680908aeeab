/*
 * Builds a serialized get-product-by-id request envelope whose size is steered by the length of
 * its product id, for tests at the proxy's message size limit.
 */
#include "large_request.h"

#include "transport.pb.h"
#include "web_socket_session.h"

namespace vexa::proxy::testing {

std::string LargeRequestEnvelope(const std::string& user_context) {
  return LargeRequestEnvelope(user_context, WebSocketSession::kMaxPayloadLength);
}

std::string LargeRequestEnvelope(const std::string& user_context, std::size_t bytes) {
  // Room for the envelope around the product id, with its header.
  constexpr std::size_t kEnvelopeRoom = 1024;
  proto::VexaTovrenMessage envelope;
  envelope.mutable_header()->set_user_context(user_context);
  auto* request = envelope.mutable_request()->mutable_product_request()->mutable_get_product_by_id_request();
  // The id fills all but kEnvelopeRoom of the target, which is left for the header and the field
  // encodings; for bytes = 65536 the id is 64512 'u' characters.
  request->set_product_uuid(std::string(bytes - kEnvelopeRoom, 'u'));
  return envelope.SerializeAsString();
}

}  // namespace vexa::proxy::testing
