#pragma once

#include <atomic>
#include <thread>

#include <zmq.hpp>

namespace vexa::proxy::bench {

// The device service's part behind the proxy: answers every request at once
// with a response carrying the request's header.
class InstantService {
 public:
  InstantService(int publish_port, int subscribe_port);
  ~InstantService();
  InstantService(const InstantService&) = delete;
  InstantService& operator=(const InstantService&) = delete;

 private:
  void Serve();

  zmq::context_t context_;
  zmq::socket_t publisher_;
  zmq::socket_t subscriber_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vexa::proxy::bench
