#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "web_socket_server_interface.h"

namespace vexa::proxy::testing {

// Records what a WebSocketServer reports through one callback record, from
// whichever thread, and lets a test wait for it.
class EventRecorder {
 public:
  struct Event {
    std::string kind;  // "connect", "message", "disconnect", "error"
    std::string id;
    std::string data;  // message bytes, close reason, error text
    int code = 0;
  };

  WebSocketServer::Callback MakeCallback();

  // The first recorded event of that kind not yet taken by an earlier wait.
  std::optional<Event> WaitFor(const std::string& kind,
                               std::chrono::milliseconds wait = std::chrono::seconds(10));
  std::vector<Event> Events();

 private:
  void Record(Event event);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<bool> taken_;
};

}  // namespace vexa::proxy::testing
