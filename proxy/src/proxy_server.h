#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <concurrentqueue/blockingconcurrentqueue.h>

#include "cached_message.h"
#include "client_line_budget.h"
#include "message.h"
#include "message_queue_interface.h"
#include "notarel.h"
#include "proxy_configuration_manager.h"
#include "web_socket_server_interface.h"

namespace vexa::proxy {

// The hub of the proxy: owns the WebSocket server towards the clients, the
// message queue towards the device service and the tracker, and runs the
// proxy thread. The servers' threads only turn what happens into items of one
// queue; the proxy thread, its only consumer, is the only one that touches the
// tracker, ages it and carries out what it asks for.
class ProxyServer {
 public:
  static constexpr const char* kHost = "127.0.0.1";
  // Pause of the proxy thread between ageing passes while messages are tracked.
  static constexpr std::chrono::nanoseconds kFrameRateNanos{16'666'666};
  static constexpr int kMessageStop = 1;
  static constexpr int kMessageWebSocketConnected = 2;
  static constexpr int kMessageWebSocketDisconnected = 3;
  static constexpr int kMessageWebSocketMessage = 4;
  static constexpr int kMessageQueueMessage = 6;

  // The hub between the Beast WebSocket server, filtering origins as
  // configured, and the ZeroMQ link, both with their default set-up; defined
  // out of line so that only the hub's own source compiles Beast and ZeroMQ.
  static std::unique_ptr<ProxyServer> Create(std::shared_ptr<ProxyConfigurationManager> config_manager);

  // `client_lines`: the budget of the lines that clients cause; tests make
  // it smaller.
  ProxyServer(std::shared_ptr<ProxyConfigurationManager> config_manager,
              std::unique_ptr<WebSocketServer> websocket_server,
              std::unique_ptr<MessageQueue> queue_server,
              const ClientLineBudget::Limits& client_lines = {});
  ~ProxyServer();

  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Proxy thread, message queue, WebSocket server; throws std::runtime_error
  // ("Fatal error: ...") or MessageQueueException when one cannot start.
  void Start();
  // WebSocket server, message queue, proxy thread; throws like Start. What
  // waits in the proxy thread's queue is let go of, not handled: the proxy
  // thread ends once the item it handles is done, and writes what the lines
  // that clients caused left out as it ends.
  void Stop();
  // Runs on the proxy thread after a client's Kill went to the service.
  void OnKillMessage(std::function<void()> callback);

 private:
  void InitNotarel();
  void InitWebSocket();
  void InitQueue();

  void DoStart();
  // The proxy thread's passes, until the stop.
  void RunPasses();
  // Takes the next item for the proxy thread, waiting at most until the
  // tracker or the count of the lines left out needs it; null when none came.
  std::shared_ptr<Message> NextItem();
  void StopProxyServerThread();
  // Handles one item; false for the stop item.
  bool Dispatch(const Message& item);

  // Server threads.
  void OnWebSocketConnectionHandler(const std::string& connection_id,
                                    const WebSocketServer::ConnectMetadata& metadata);
  void OnWebSocketDisconnectionHandler(const std::string& connection_id,
                                       const WebSocketServer::DisconnectMetadata& metadata);
  void OnWebSocketMessageHandler(const std::string& connection_id, const std::shared_ptr<const std::string>& message);
  void OnWebSocketErrorHandler(int code, const std::string& message, const std::string& connection_id);
  void OnQueueMessageHandler(const std::string& message);
  void OnQueueErrorHandler(const MessageQueueException& error);

  // Proxy thread.
  void HandleWebSocketConnection(const std::string& connection_id,
                                 const WebSocketServer::ConnectMetadata& metadata);
  void HandleWebSocketDisconnection(const std::string& connection_id,
                                    const WebSocketServer::DisconnectMetadata& metadata);
  void HandleWebSocketMessage(const std::string& connection_id, const std::string& message);
  void HandleQueueMessage(const std::string& message);
  void SendQueueMessage(const std::string& message);
  // `tell`: the lines of a send to one client are written.
  void SendWebSocketMessage(const std::string& message, const std::string& connection_id, bool tell = true);
  void OnIncomingMessageReadyHandler(const std::shared_ptr<CachedMessage>& message, bool timed_out);
  void OnOutgoingMessageReadyHandler(const std::shared_ptr<CachedMessage>& message, bool timed_out);
  void OnIncomingMessageErrorHandler(const std::string& connection_id, const std::string& message_id,
                                     const std::string& message, int code);
  void OnOutgoingMessageReadyForBroadcastHandler(const std::string& message);

  std::shared_ptr<ProxyConfigurationManager> config_manager_;
  std::unique_ptr<WebSocketServer> websocket_server_;
  std::unique_ptr<MessageQueue> queue_server_;
  std::unique_ptr<Notarel> notarel_;
  std::thread proxy_thread_;
  std::function<void()> kill_callback_;
  std::mutex kill_mutex_;
  std::chrono::steady_clock::time_point last_update_;
  // Proxy thread only.
  ClientLineBudget client_lines_;
  // After the WebSocket server: the clients' messages that items keep are let
  // go of before the server goes.
  moodycamel::BlockingConcurrentQueue<std::shared_ptr<Message>> proxy_queue_;
  // Seen by the proxy thread before each item.
  std::atomic<bool> stopping_{false};
  int callback_id_ = -1;
  int client_count_ = 0;
  bool running_ = false;
};

}  // namespace vexa::proxy
