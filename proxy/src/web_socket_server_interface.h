#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vexa::proxy {

// The proxy's side towards local clients: accepts WebSocket connections, gives
// each accepted one an id, reports what happens on them through registered
// callback records and sends binary frames to one client or to all.
class WebSocketServer {
 public:
  struct ConnectMetadata {
    std::string address;
    int port = 0;
  };

  struct DisconnectMetadata {
    int code = 0;
    std::string address;
    int port = 0;
    std::string message;
  };

  struct Callback {
    // The message's bytes are shared by whoever keeps them. The client's
    // next message goes on only once all of them have let go of this one,
    // so keeping it holds the client back; every holder lets go before the
    // server is destroyed.
    using MessageHandler = std::function<void(const std::string& connection_id,
                                              const std::shared_ptr<const std::string>& message)>;
    using ConnectHandler =
        std::function<void(const std::string& connection_id, const ConnectMetadata& metadata)>;
    using DisconnectHandler =
        std::function<void(const std::string& connection_id, const DisconnectMetadata& metadata)>;
    using ErrorHandler = std::function<void(int code, const std::string& message,
                                            const std::string& connection_id)>;

    // Takes the next id of the process-wide counter; the first record gets 1.
    Callback(MessageHandler on_message, ConnectHandler on_connect,
             DisconnectHandler on_disconnect, ErrorHandler on_error);

    MessageHandler on_message;
    ConnectHandler on_connect;
    DisconnectHandler on_disconnect;
    ErrorHandler on_error;
    int id;

    static std::atomic<int> callback_counter_;
  };

  static constexpr std::uint16_t kDisconnectNormal = 1000;
  static constexpr std::uint16_t kDisconnectUnknown = 4999;

  virtual ~WebSocketServer() = default;

  virtual void AddCallback(Callback callback) = 0;
  virtual void RemoveCallback(int id) = 0;
  virtual int Start(int port) = 0;
  virtual int Stop() = 0;
  virtual int Send(const std::string& connection_id, const std::string& message) = 0;
  virtual int Broadcast(const std::string& message) = 0;
};

}  // namespace vexa::proxy
