#pragma once

#include <memory>
#include <optional>
#include <string>

#include "child_process.h"

namespace vexa::proxy::testing {

// A WebSocket client of the Python websockets library (peers/ws_client.py),
// an implementation independent of the server's.
class PythonWsClient {
 public:
  struct Received {
    std::string kind;  // "open", "message", "closed", "failed"
    std::string type;  // "binary" or "text" for a message
    std::string bytes;  // message payload or close reason
    int code = 0;  // close code
  };

  struct Options {
    std::optional<std::string> origin = std::nullopt;
    // The client's program takes no more messages than that a second.
    std::optional<int> messages_per_second = std::nullopt;
    // Fixes the size of the client's socket receive buffer (SO_RCVBUF),
    // which the kernel otherwise grows by its own measure.
    std::optional<int> receive_buffer_bytes = std::nullopt;
  };

  // Ample for what the client's program reports next on a busy machine, where
  // its first report, the open, waits for the interpreter to start and load
  // the library: seconds there.
  static constexpr std::chrono::seconds kWait{60};

  explicit PythonWsClient(int port);
  PythonWsClient(int port, const Options& options);

  std::optional<Received> Next(std::chrono::milliseconds wait = kWait);
  void SendBinary(const std::string& bytes);
  void SendText(const std::string& text);
  void Close(int code);
  void Abort();
  // To the client's process, as SIGSTOP to stop its program where it is.
  void Signal(int signal) { process_.Signal(signal); }

 private:
  vexa::test::ChildProcess process_;
};

}  // namespace vexa::proxy::testing
