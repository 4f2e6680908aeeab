/*
 * Bridges WebSocket clients and a message queue through one proxy thread. Callbacks from the
 * WebSocket and queue servers do no work themselves: each wraps its event in a typed item on
 * proxy_queue_. The proxy thread that Start launches takes those items, ages notarel_'s tracked
 * messages on every pass, and hands each item to a Handle method that passes it to notarel_. The
 * handlers registered with notarel_ then send to the queue or to clients. Start runs the thread
 * before the servers, Stop stops the servers before the thread, and client_lines_ bounds how many
 * log lines clients can cause.
 */
#include "proxy_server.h"

#include <algorithm>
#include <stdexcept>

#include "assertion.h"
#include "connection_filter.h"
#include "data_message.h"
#include "logger.h"
#include "micro_web_socket_server.h"
#include "status.h"
#include "util.h"
#include "zero_messaging_queue.h"

namespace vexa::proxy {

namespace {

using ConnectedItem = DataMessage<const std::string, const WebSocketServer::ConnectMetadata>;
using DisconnectedItem = DataMessage<const std::string, const WebSocketServer::DisconnectMetadata>;
// The client's message is kept as the WebSocket server handed it on: the
// client's next one follows once the proxy thread is done with it.
using WebSocketItem = DataMessage<const std::string, const std::shared_ptr<const std::string>>;
using QueueItem = DataMessage<const std::string>;
using LineKind = ClientLineBudget::Kind;

// Renders a flag as YES or NO in the trace lines.
const char* YesNo(bool value) { return value ? "YES" : "NO"; }

}  // namespace

// The allowed origins are read once, here, into the WebSocket server's ConnectionFilter. The
// constructor's fourth parameter is left out, so the client-line limits come from its default
// argument.
std::unique_ptr<ProxyServer> ProxyServer::Create(std::shared_ptr<ProxyConfigurationManager> config_manager) {
  auto websocket_server =
      std::make_unique<MicroWebSocketServer>(ConnectionFilter(config_manager->GetAllowedOrigins()));
  return std::make_unique<ProxyServer>(std::move(config_manager), std::move(websocket_server),
                                       std::make_unique<ZeroMessagingQueue>());
}

// Only wires callbacks; nothing runs until Start. client_lines_ takes last_update_ as its start
// time, which is only valid while last_update_ is declared before client_lines_ in the class.
ProxyServer::ProxyServer(std::shared_ptr<ProxyConfigurationManager> config_manager,
                         std::unique_ptr<WebSocketServer> websocket_server,
                         std::unique_ptr<MessageQueue> queue_server,
                         const ClientLineBudget::Limits& client_lines)
    : config_manager_(std::move(config_manager)),
      websocket_server_(std::move(websocket_server)),
      queue_server_(std::move(queue_server)),
      last_update_(std::chrono::steady_clock::now()),
      client_lines_("[ProxyServer::DoStart]", last_update_, client_lines) {
  VEXA_PROXY_ASSERT(config_manager_ != nullptr);
  VEXA_PROXY_ASSERT(websocket_server_ != nullptr);
  VEXA_PROXY_ASSERT(queue_server_ != nullptr);
  InitNotarel();
  InitWebSocket();
  InitQueue();
}

// Detaches both servers' callbacks first, so neither can call into this object during teardown.
// Stop runs only if a Start had succeeded.
ProxyServer::~ProxyServer() {
  websocket_server_->RemoveCallback(callback_id_);
  queue_server_->RemoveAllCallbacks();
  if (running_) {
    Stop();
  }
}

// The tracking settings are read once, so later edits to the configuration file do not reach a
// constructed server. The millisecond timeout is widened to 64 bits before it is handed over.
void ProxyServer::InitNotarel() {
  const int retries = config_manager_->GetMessageRetries();
  const std::int64_t timeout = config_manager_->GetMessageTimeoutMillis();
  const int max_simultaneous = config_manager_->GetMaxSimultaneousMessages();
  const int max_queued = config_manager_->GetMaxQueuedRequests();
  const bool log_proto_messages = config_manager_->GetLogProtoMessages();
  notarel_ = std::make_unique<Notarel>(retries, timeout, max_simultaneous, max_queued, log_proto_messages);
  notarel_->OnIncomingMessageReady([this](const std::shared_ptr<CachedMessage>& message, bool timed_out) {
    OnIncomingMessageReadyHandler(message, timed_out);
  });
  notarel_->OnOutgoingMessageReady([this](const std::shared_ptr<CachedMessage>& message, bool timed_out) {
    OnOutgoingMessageReadyHandler(message, timed_out);
  });
  notarel_->OnIncomingMessageError([this](const std::string& connection_id, const std::string& message_id,
                                          const std::string& message, int code) {
    OnIncomingMessageErrorHandler(connection_id, message_id, message, code);
  });
  notarel_->OnOutgoingMessageReadyForBroadcast(
      [this](const std::string& message) { OnOutgoingMessageReadyForBroadcastHandler(message); });
}

// The callback's id is kept so the destructor removes exactly this registration. Three of the
// handlers only enqueue an item for the proxy thread; the error handler only logs.
void ProxyServer::InitWebSocket() {
  WebSocketServer::Callback callback(
      [this](const std::string& id, const std::shared_ptr<const std::string>& message) {
        OnWebSocketMessageHandler(id, message);
      },
      [this](const std::string& id, const WebSocketServer::ConnectMetadata& metadata) {
        OnWebSocketConnectionHandler(id, metadata);
      },
      [this](const std::string& id, const WebSocketServer::DisconnectMetadata& metadata) {
        OnWebSocketDisconnectionHandler(id, metadata);
      },
      [this](int code, const std::string& message, const std::string& id) {
        OnWebSocketErrorHandler(code, message, id);
      });
  callback_id_ = callback.id;
  websocket_server_->AddCallback(callback);
}

// Dequeued middleware messages are likewise handed to the proxy thread; queue errors are only
// logged.
void ProxyServer::InitQueue() {
  queue_server_->OnDequeue([this](const std::string& message) { OnQueueMessageHandler(message); });
  queue_server_->OnError([this](const MessageQueueException& error) { OnQueueErrorHandler(error); });
}

// The thread starts before either server, so items that server callbacks enqueue always have a
// consumer. Every failure after that point joins the thread before throwing, so a failed Start
// leaves running_ false and the thread stopped.
void ProxyServer::Start() {
  auto& log = Logger::GetInstance();
  if (running_) {
    log.Warn("[ProxyServer::Start] Proxy server already started.");
    return;
  }
  log.Info("[ProxyServer::Start] Starting the proxy server.");
  // A previous Stop left stopping_ set, and a restart would otherwise end the new thread on its
  // first item.
  stopping_ = false;
  // Resets the ageing base, so the idle time since construction or the last Stop is not charged to
  // tracked messages on the first pass.
  last_update_ = std::chrono::steady_clock::now();
  proxy_thread_ = std::thread(&ProxyServer::DoStart, this);

  // Both endpoints are TCP on kHost: the queue publishes on the bind port and subscribes on the
  // glue port.
  const Uri publish{"tcp", kHost, config_manager_->GetBindPort(), ""};
  const Uri subscribe{"tcp", kHost, config_manager_->GetGluePort(), ""};
  int code;
  try {
    code = queue_server_->Start(publish, subscribe);
  } catch (const MessageQueueException&) {
    // The queue's own error goes to the caller as it is, but not with the
    // proxy thread left running.
    StopProxyServerThread();
    throw;
  }
  if (code != status::kSuccess) {
    log.Error("[ProxyServer::Start] Unable to start queue server with code = {0}", code);
    StopProxyServerThread();
    throw std::runtime_error("Fatal error: Unable to start queue server.");
  }

  code = websocket_server_->Start(config_manager_->GetPort());
  if (code != status::kSuccess) {
    log.Error("[ProxyServer::Start] Unable to start WebSocket server with code = {0}", code);
    StopProxyServerThread();
    throw std::runtime_error("Fatal error: Unable to start WebSocket server.");
  }
  // Set only once everything has started, so after a failed Start, Stop just warns and the
  // destructor does not call it.
  running_ = true;
}

// Stops the producers before the consumer: both servers stop first, so nothing new is enqueued;
// then the proxy thread is joined. If a server fails to stop, Stop throws with running_ still
// true.
void ProxyServer::Stop() {
  auto& log = Logger::GetInstance();
  if (!running_) {
    log.Warn("[ProxyServer::Stop] Proxy server already stopped.");
    return;
  }
  // First, so that the proxy thread takes no further item, of however many a
  // flood of messages left in its queue, while the servers stop.
  stopping_ = true;
  log.Info("[ProxyServer::Stop] Stopping the proxy server.");
  int code = websocket_server_->Stop();
  if (code != status::kSuccess) {
    log.Error("[ProxyServer::Stop] Unable to stop WebSocket server with code = {0}", code);
    throw std::runtime_error("Fatal error: Unable to stop WebSocket server.");
  }
  code = queue_server_->Stop();
  if (code != status::kSuccess) {
    log.Warn("[ProxyServer::Stop] Unable to stop queue server with code = {0}", code);
    throw std::runtime_error("Fatal error: Unable to stop Queue server.");
  }
  StopProxyServerThread();
  // Drops whatever is left over, including the stop marker itself when the thread returned on
  // stopping_ before reaching it, so a later Start begins with an empty queue.
  std::shared_ptr<Message> dropped;
  while (proxy_queue_.try_dequeue(dropped)) {
  }
  running_ = false;
}

// The lock is needed because the callback may be set from any thread while the proxy thread calls
// it in HandleWebSocketMessage.
void ProxyServer::OnKillMessage(std::function<void()> callback) {
  std::lock_guard lock(kill_mutex_);
  kill_callback_ = std::move(callback);
}

// Also used by a failed Start. The marker makes sure a thread blocked in wait_dequeue wakes and
// sees stopping_. The join then waits until DoStart has ended and flushed the line counts.
void ProxyServer::StopProxyServerThread() {
  stopping_ = true;
  // Wakes the proxy thread should it wait for an item.
  proxy_queue_.enqueue(std::make_shared<Message>(kMessageStop));
  if (proxy_thread_.joinable()) {
    proxy_thread_.join();
  }
}

// This is the proxy thread's body. client_lines_.End runs on both the normal and the exceptional
// path. A rethrow that leaves a std::thread function calls std::terminate.
void ProxyServer::DoStart() {
  Logger::GetInstance().Debug("[ProxyServer::DoStart] Proxy thread has started.");
  try {
    RunPasses();
  } catch (...) {
    // The error ends the process; what clients left out is told first.
    client_lines_.End(std::chrono::steady_clock::now());
    throw;
  }
  client_lines_.End(std::chrono::steady_clock::now());
}

// Runs one pass per dequeued item or timed-out wait. stopping_ is checked straight after waking
// and before any work, so the item just taken is dropped.
void ProxyServer::RunPasses() {
  for (;;) {
    const std::shared_ptr<Message> item = NextItem();
    if (stopping_) {
      return;
    }
    // One clock reading is both the end of this interval and the start of the
    // next, so no time between passes is lost to the tracker. Ageing comes
    // before the item: it must not age by the time before it arrived.
    const auto now = std::chrono::steady_clock::now();
    notarel_->Update(now - last_update_);
    last_update_ = now;
    client_lines_.Pass(now);
    // A null item means the wait timed out, and the pass only aged messages and counted lines.
    // Dispatch returns false only for the stop marker.
    if (item && !Dispatch(*item)) {
      return;
    }
  }
}

// Chooses how long to block: up to one frame while notarel_ tracks messages, until the line count
// is due when one is pending, and otherwise without limit. A timed-out wait leaves item null.
std::shared_ptr<Message> ProxyServer::NextItem() {
  using std::chrono::microseconds;
  std::shared_ptr<Message> item;
  if (notarel_->TrackedMessageSize() != 0) {
    // Wait for an item at most one frame, so that tracked messages age about
    // 60 times a second, yet an item that arrives meanwhile is taken at once.
    proxy_queue_.wait_dequeue_timed(item, std::chrono::duration_cast<microseconds>(kFrameRateNanos));
  } else if (const auto due = client_lines_.CountDue()) {
    // With nothing else to do, the count of the lines left out still comes
    // at the interval's end.
    const auto wait = std::chrono::ceil<microseconds>(*due - std::chrono::steady_clock::now());
    // For example, a count due in 1500.4 µs gives a 1501 µs wait. A count already overdue gives a
    // negative wait, which is clamped to zero so the call returns at once and this pass reports
    // it.
    proxy_queue_.wait_dequeue_timed(item, std::max(wait, microseconds::zero()));
  } else {
    proxy_queue_.wait_dequeue(item);
  }
  return item;
}

// Recovers each payload from its type tag. The static_cast is valid only while each tag matches
// the DataMessage type that its On...Handler built. An unknown tag throws, which ends the proxy
// thread through DoStart.
bool ProxyServer::Dispatch(const Message& item) {
  switch (item.type) {
    case kMessageStop:
      return false;
    case kMessageWebSocketConnected: {
      const auto& [id, metadata] = static_cast<const ConnectedItem&>(item).data;
      HandleWebSocketConnection(id, metadata);
      return true;
    }
    case kMessageWebSocketDisconnected: {
      const auto& [id, metadata] = static_cast<const DisconnectedItem&>(item).data;
      HandleWebSocketDisconnection(id, metadata);
      return true;
    }
    case kMessageWebSocketMessage: {
      const auto& [id, message] = static_cast<const WebSocketItem&>(item).data;
      HandleWebSocketMessage(id, *message);
      return true;
    }
    case kMessageQueueMessage:
      HandleQueueMessage(std::get<0>(static_cast<const QueueItem&>(item).data));
      return true;
    default:
      throw std::runtime_error("Invalid message type = " + std::to_string(item.type));
  }
}

// Copies the id and metadata into an item, so the client count and notarel_ are updated on the
// proxy thread.
void ProxyServer::OnWebSocketConnectionHandler(const std::string& connection_id,
                                               const WebSocketServer::ConnectMetadata& metadata) {
  Logger::GetInstance().Trace(
      "[ProxyServer::OnWebSocketConnectionHandler] Client connected with ID = {0}. Transferring to proxy thread.",
      connection_id);
  proxy_queue_.enqueue(std::make_shared<ConnectedItem>(kMessageWebSocketConnected, connection_id, metadata));
}

void ProxyServer::OnWebSocketDisconnectionHandler(const std::string& connection_id,
                                                  const WebSocketServer::DisconnectMetadata& metadata) {
  Logger::GetInstance().Trace(
      "[ProxyServer::OnWebSocketDisconnectionHandler] Client disconnected with ID = {0}. Transferring to proxy "
      "thread.",
      connection_id);
  proxy_queue_.enqueue(
      std::make_shared<DisconnectedItem>(kMessageWebSocketDisconnected, connection_id, metadata));
}

// An empty id is dropped here because the proxy thread's error path asserts a non-empty connection
// id, and an empty id would turn a reply into a broadcast.
void ProxyServer::OnWebSocketMessageHandler(const std::string& connection_id,
                                            const std::shared_ptr<const std::string>& message) {
  if (connection_id.empty()) {
    Logger::GetInstance().Warn(
        "[ProxyServer::OnWebSocketMessageHandler] Data received from client with no connection ID. Discarding the "
        "message.");
    return;
  }
  Logger::GetInstance().Trace(
      "[ProxyServer::OnWebSocketMessageHandler] Data has been received from a client with ID = {0}. Transferring "
      "to proxy thread.",
      connection_id);
  // The item holds the same shared_ptr, so the client's text is not duplicated on the way.
  proxy_queue_.enqueue(std::make_shared<WebSocketItem>(kMessageWebSocketMessage, connection_id, message));
}

// WebSocket errors are only logged; they never reach the proxy thread.
void ProxyServer::OnWebSocketErrorHandler(int code, const std::string& message, const std::string& connection_id) {
  Logger::GetInstance().Error(
      "[ProxyServer::OnWebSocketErrorHandler] Unknown error occurred. Error code = {0}, Error message = {1}, "
      "Connection ID = {2}",
      code, message, connection_id);
}

void ProxyServer::OnQueueMessageHandler(const std::string& message) {
  Logger::GetInstance().Trace(
      "[ProxyServer::OnQueueMessageHandler] Data has been received from the middleware. Transferring to the proxy "
      "thread.");
  proxy_queue_.enqueue(std::make_shared<QueueItem>(kMessageQueueMessage, message));
}

void ProxyServer::OnQueueErrorHandler(const MessageQueueException& error) {
  Logger::GetInstance().Error(
      "[ProxyServer::OnQueueErrorHandler] Error occurred with the message queue. Exception code = {0}, Exception "
      "message = {1}",
      error.Code(), error.what());
}

// client_count_ rises whether or not the line is written: the budget limits logging only, and
// SendWebSocketMessage sends nothing while the count is zero or below.
void ProxyServer::HandleWebSocketConnection(const std::string& connection_id,
                                            const WebSocketServer::ConnectMetadata& metadata) {
  if (client_lines_.Spend(LineKind::kConnectionOpened)) {
    Logger::GetInstance().Info(
        "[ProxyServer::HandleWebSocketConnection] Client connected from {0}:{1}. Assigned ID = {2}.",
        metadata.address, metadata.port, connection_id);
  }
  ++client_count_;
}

void ProxyServer::HandleWebSocketDisconnection(const std::string& connection_id,
                                               const WebSocketServer::DisconnectMetadata& metadata) {
  // The count drops and the client's pending messages are removed from notarel_ whatever the log
  // budget allows; removed is used only for the log line.
  --client_count_;
  const std::size_t removed = notarel_->RemoveClientMessages(connection_id);
  if (client_lines_.Spend(LineKind::kConnectionClosed)) {
    Logger::GetInstance().Info(
        "[ProxyServer::HandleWebSocketDisconnection] Client ({0}) disconnected with code = {1} and message = {2}. "
        "Removed {3} pending messages.",
        connection_id, metadata.code, util::ClientTextForLog(metadata.message), removed);
  }
}

// There are three outcomes: success returns quietly, kKillRequested forwards the kill request, and
// any other code is logged within the client's budget of refused messages.
void ProxyServer::HandleWebSocketMessage(const std::string& connection_id, const std::string& message) {
  auto& log = Logger::GetInstance();
  log.Debug("[ProxyServer::HandleWebSocketMessage] Received message from client ({0}). Processing.",
            connection_id);
  // Asked before the message is handled, spent only once it failed: the
  // lines of a message the proxy takes are written whatever the budget.
  const bool tell = client_lines_.Tells(LineKind::kMessageRefused, connection_id);
  const int code = notarel_->ProcessIncomingMessage(message, connection_id, tell);
  if (code == status::kSuccess) {
    return;
  }
  if (code != status::kKillRequested) {
    if (client_lines_.Spend(LineKind::kMessageRefused, connection_id)) {
      log.Error("[ProxyServer::HandleWebSocketMessage] Unable to process WebSocket message with error code = {0}. "
                "Discarding.",
                code);
    }
    return;
  }
  log.Debug("[ProxyServer::HandleWebSocketMessage] Sending KILL signal.");
  // The raw kill request goes to the middleware first. kill_callback_ then runs with kill_mutex_
  // held, so OnKillMessage cannot replace it mid-call.
  SendQueueMessage(message);
  std::lock_guard lock(kill_mutex_);
  if (kill_callback_) {
    kill_callback_();
  }
}

void ProxyServer::HandleQueueMessage(const std::string& message) {
  Logger::GetInstance().Debug("[ProxyServer::HandleQueueMessage] Received message from middleware. Processing.");
  std::string connection_id;
  const int code = notarel_->ProcessOutgoingMessage(message, connection_id);
  // Failures here are logged every time; client_lines_ is not consulted for middleware messages.
  if (code != status::kSuccess) {
    Logger::GetInstance().Error(
        "[ProxyServer::HandleQueueMessage] Unable to process queue message with error code = {0}. Discarding.",
        code);
  }
}

// Never lets a queue error escape. A MessageQueueException thrown here would otherwise end the
// proxy thread and, through DoStart, the process; its code is logged like any other failure.
void ProxyServer::SendQueueMessage(const std::string& message) {
  VEXA_PROXY_ASSERT(!message.empty());
  auto& log = Logger::GetInstance();
  log.Info("[ProxyServer::SendQueueMessage] Sending message to the Tovren service.");
  int code;
  try {
    code = queue_server_->Enqueue(message);
  } catch (const MessageQueueException& error) {
    // The envelope is lost like any the service does not hear; a tracked
    // request goes again at its time-out.
    code = error.Code();
  }
  if (code != status::kSuccess) {
    log.Error("[ProxyServer::SendQueueMessage] Unable to send message to the glue. Error code = {0}.", code);
  }
}

// With no clients counted, nothing is sent, broadcasts included. An empty connection_id means a
// broadcast. tell gates the per-client send line and any failure line, broadcasts included.
void ProxyServer::SendWebSocketMessage(const std::string& message, const std::string& connection_id, bool tell) {
  VEXA_PROXY_ASSERT(!message.empty());
  auto& log = Logger::GetInstance();
  if (client_count_ <= 0) {
    log.Trace("[ProxyServer::SendWebSocketMessage] Unable to send message. No clients connected.");
    return;
  }
  int code;
  if (!connection_id.empty()) {
    if (tell) {
      log.Info("[ProxyServer::SendWebSocketMessage] Sending message to client with conn ID = {0}", connection_id);
    }
    code = websocket_server_->Send(connection_id, message);
  } else {
    log.Debug("[ProxyServer::SendWebSocketMessage] Broadcasting message to all clients.");
    code = websocket_server_->Broadcast(message);
  }
  if (code != status::kSuccess && tell) {
    log.Error("[ProxyServer::SendWebSocketMessage] Unable to send message. Conn ID = {0}, Error code = {1}",
              connection_id.empty() ? std::string("BROADCAST") : connection_id, code);
  }
}

// Sends the full cached envelope to the middleware. timed_out only changes the trace line, so a
// retry goes out exactly like a first send.
void ProxyServer::OnIncomingMessageReadyHandler(const std::shared_ptr<CachedMessage>& message, bool timed_out) {
  Logger::GetInstance().Trace(
      "[ProxyServer::OnIncomingMessageReady] Message ready to be sent to the middleware. Conn ID = {0}, Msg ID = "
      "{1}, Timed Out = {2}.",
      message->GetConnectionId(), message->GetMessageId(), YesNo(timed_out));
  SendQueueMessage(message->GetFullMessage());
}

// The reply goes to the connection recorded in the cached message; an empty id there would
// broadcast it.
void ProxyServer::OnOutgoingMessageReadyHandler(const std::shared_ptr<CachedMessage>& message, bool timed_out) {
  Logger::GetInstance().Trace(
      "[ProxyServer::OnOutgoingMessageReady] Message ready to be sent to the client. Conn ID = {0}, Msg ID = {1}, "
      "Timed Out = {2}.",
      message->GetConnectionId(), message->GetMessageId(), YesNo(timed_out));
  SendWebSocketMessage(message->GetFullMessage(), message->GetConnectionId());
}

void ProxyServer::OnIncomingMessageErrorHandler(const std::string& connection_id, const std::string& message_id,
                                                const std::string& message, int code) {
  VEXA_PROXY_ASSERT(!connection_id.empty());
  VEXA_PROXY_ASSERT(!message.empty());
  // A refused request has no message id yet; its lines are bounded as those
  // of the client's other refused messages. An expiry comes of a request
  // that was taken, which the queue's bound bounds.
  const bool tell = !message_id.empty() || client_lines_.Tells(LineKind::kMessageRefused, connection_id);
  if (tell) {
    Logger::GetInstance().Error(
        "[ProxyServer::OnIncomingMessageErrorHandler] An error occurred while processing the message. Conn ID = "
        "{0}, Msg ID = {1}, Error Code = {2}",
        connection_id, message_id, code);
  }
  SendWebSocketMessage(message, connection_id, tell);
}

// The empty connection id makes SendWebSocketMessage broadcast to every connected client.
void ProxyServer::OnOutgoingMessageReadyForBroadcastHandler(const std::string& message) {
  VEXA_PROXY_ASSERT(!message.empty());
  Logger::GetInstance().Trace("[ProxyServer::OnOutgoingMessageReadyForBroadcast] Broadcasting message.");
  SendWebSocketMessage(message, {});
}

}  // namespace vexa::proxy
