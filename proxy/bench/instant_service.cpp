#include "instant_service.h"

#include <string>

#include "transport.pb.h"

namespace vexa::proxy::bench {

InstantService::InstantService(int publish_port, int subscribe_port)
    : publisher_(context_, zmq::socket_type::pub), subscriber_(context_, zmq::socket_type::sub) {
  publisher_.bind("tcp://127.0.0.1:" + std::to_string(publish_port));
  subscriber_.set(zmq::sockopt::subscribe, "");
  // The 100 ms receive timeout wakes Serve at least that often to check stop_, so the destructor's
  // join never waits on a silent link.
  subscriber_.set(zmq::sockopt::rcvtimeo, 100);
  subscriber_.connect("tcp://127.0.0.1:" + std::to_string(subscribe_port));
  thread_ = std::thread([this] { Serve(); });
}

InstantService::~InstantService() {
  stop_ = true;
  thread_.join();
}

void InstantService::Serve() {
  while (!stop_) {
    zmq::message_t frame;
    if (!subscriber_.recv(frame)) {
      continue;
    }
    proto::VexaTovrenMessage request;
    // Unparsable frames and envelopes that are not requests, such as acks, get no answer.
    if (!request.ParseFromArray(frame.data(), static_cast<int>(frame.size())) || !request.has_request()) {
      continue;
    }
    proto::VexaTovrenMessage response;
    *response.mutable_header() = request.header();
    response.mutable_response()->mutable_product_response()->mutable_get_all_products_response();
    publisher_.send(zmq::buffer(response.SerializeAsString()), zmq::send_flags::none);
  }
}

}  // namespace vexa::proxy::bench
