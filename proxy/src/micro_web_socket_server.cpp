#include "micro_web_socket_server.h"

#include <concurrentqueue/blockingconcurrentqueue.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/field.hpp>

#include <utility>

#include "logger.h"
#include "platform/linux/usable_cores.h"
#include "status.h"
#include "util.h"

namespace vexa::proxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

std::optional<std::string_view> HeaderValue(const WebSocketSession::Request& request,
                                            http::field field) {
  const auto found = request.find(field);
  if (found == request.end()) {
    return std::nullopt;
  }
  return std::string_view(found->value().data(), found->value().size());
}

// Errors of an accept that the process's own limits cause: open files of the
// process or of the system, socket buffers or memory.
bool LacksResources(const boost::system::error_code& error) {
  namespace errc = boost::system::errc;
  return error == errc::too_many_files_open || error == errc::too_many_files_open_in_system ||
         error == errc::no_buffer_space || error == errc::not_enough_memory;
}

int ReportedCloseCode(std::uint16_t code) {
  const bool kept = (code >= 1000 && code <= 1999) || (code >= 4000 && code <= 4999);
  return kept ? code : WebSocketServer::kDisconnectUnknown;
}

// The cores this process may run on, not the machine's, tell whether a spin
// has a core to itself. Cores that cannot be told are taken for too few: the
// caller then sleeps at once.
int SpinsForCores() {
  const bool enough = platform::ReadUsableCores().count >= MicroWebSocketServer::kCoresToSpin;
  return enough ? MicroWebSocketServer::kReplySpins : 0;
}

}  // namespace

// A task's result, for the thread that posted it. Where there are cores to
// spare, the wait spins briefly before it sleeps, so that a result that comes
// soon finds its caller awake: it then costs neither thread a call to the
// kernel, nor the caller a wake.
class MicroWebSocketServer::Reply {
 public:
  explicit Reply(int spins) : given_(0, spins) {}
  void Give(int code) {
    code_.store(code, std::memory_order_relaxed);
    given_.signal();
  }
  int Take() {
    given_.wait();
    return code_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<int> code_{0};
  moodycamel::LightweightSemaphore given_;
};

// A unit of work handed to the server thread. Whoever posted it waits for its
// result; a task destroyed without having run still answers, so that no caller
// waits for a loop that has ended.
class MicroWebSocketServer::Task {
 public:
  Task(MicroWebSocketServer& server, std::function<int()> work, std::shared_ptr<Reply> result)
      : server_(&server), work_(std::move(work)), result_(std::move(result)) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  ~Task() {
    if (result_) {
      result_->Give(status::kWebSocketNotStarted);
    }
  }

  void operator()() {
    Logger::GetInstance().Trace("[MicroWebSocketServer::OnAsyncSignal] Received message from queue.");
    const int code = server_->serving_ ? work_() : status::kWebSocketNotStarted;
    result_->Give(code);
    result_.reset();
  }

 private:
  MicroWebSocketServer* server_;
  std::function<int()> work_;
  // Shared with the caller, which may be gone as soon as it has the result.
  std::shared_ptr<Reply> result_;
};

// A client's message as the callbacks get it. Its bytes go with the last of
// its holders to let go, on whichever thread, and the server thread then
// hears how much room they held.
class MicroWebSocketServer::HandedMessage {
 public:
  HandedMessage(std::string bytes, std::weak_ptr<WebSocketSession> session, ReleaseInbox& releases)
      : bytes_(std::move(bytes)), session_(std::move(session)), releases_(releases) {}
  HandedMessage(const HandedMessage&) = delete;
  HandedMessage& operator=(const HandedMessage&) = delete;
  ~HandedMessage() {
    const std::size_t counted = WebSocketSession::CountedBytes(bytes_.size());
    // Freed before the room is given back, so that the room counted never
    // falls short of what the messages hold.
    std::string().swap(bytes_);
    releases_.Add({std::move(session_), counted});
  }

  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::weak_ptr<WebSocketSession> session_;
  ReleaseInbox& releases_;
};

template <typename Member, typename... Args>
void MicroWebSocketServer::ForEachCallback(Member member, const Args&... args) {
  std::lock_guard lock(callbacks_mutex_);
  for (const Callback& callback : callbacks_) {
    if (const auto& handler = callback.*member) {
      handler(args...);
    }
  }
}

WebSocketSession::Observer& MicroWebSocketServer::AsObserver() { return *this; }

MicroWebSocketServer::MicroWebSocketServer(ConnectionFilter filter, WebSocketSession::Limits limits,
                                           std::chrono::milliseconds capacity_quiet_interval,
                                           std::size_t max_handed_on_bytes,
                                           const ClientLineBudget::Limits& client_lines)
    : filter_(std::move(filter)),
      limits_(limits),
      reply_spins_(SpinsForCores()),
      acceptor_(io_context_),
      pause_log_(io_context_, capacity_quiet_interval),
      client_lines_("[MicroWebSocketServer::ClientLines]", std::chrono::steady_clock::now(), client_lines),
      handed_on_(max_handed_on_bytes),
      releases_([this] { asio::post(io_context_, [this] { OnReleases(); }); }) {}

MicroWebSocketServer::~MicroWebSocketServer() {
  Stop();
  if (server_thread_.joinable()) {
    server_thread_.join();
  }
}

void MicroWebSocketServer::AddCallback(Callback callback) {
  std::lock_guard lock(callbacks_mutex_);
  for (const Callback& registered : callbacks_) {
    if (registered.id == callback.id) {
      return;
    }
  }
  callbacks_.push_back(std::move(callback));
}

void MicroWebSocketServer::RemoveCallback(int id) {
  std::lock_guard lock(callbacks_mutex_);
  std::erase_if(callbacks_, [id](const Callback& callback) { return callback.id == id; });
}

int MicroWebSocketServer::Start(int port) {
  if (running_) {
    return status::kWebSocketAlreadyStarted;
  }
  if (server_thread_.joinable()) {
    server_thread_.join();
  }
  io_context_.restart();
  std::promise<int> listening;
  std::future<int> listen_result = listening.get_future();
  server_thread_ = std::thread(&MicroWebSocketServer::DoStart, this, port, std::move(listening));
  if (const int code = listen_result.get(); code != status::kSuccess) {
    server_thread_.join();
    return code;
  }
  running_ = true;
  return status::kSuccess;
}

int MicroWebSocketServer::Stop() {
  if (!running_.exchange(false)) {
    return status::kWebSocketNotStarted;
  }
  const int code = RunOnServerThread([this] { return DoStop(); });
  server_thread_.join();
  return code;
}

int MicroWebSocketServer::Send(const std::string& connection_id, const std::string& message) {
  if (!running_) {
    return status::kWebSocketNotStarted;
  }
  // The caller waits for the task, so it may refer to the caller's texts.
  return RunOnServerThread([&] { return DoSend(connection_id, message); });
}

int MicroWebSocketServer::Broadcast(const std::string& message) {
  if (!running_) {
    return status::kWebSocketNotStarted;
  }
  return RunOnServerThread([&] { return DoBroadcast(message); });
}

int MicroWebSocketServer::RunOnServerThread(std::function<int()> work) {
  auto result = std::make_shared<Reply>(reply_spins_);
  {
    std::lock_guard lock(handoff_mutex_);
    if (!accepting_tasks_) {
      return status::kWebSocketNotStarted;
    }
    asio::post(io_context_, Task(*this, std::move(work), result));
  }
  return result->Take();
}

void MicroWebSocketServer::DoStart(int port, std::promise<int> listening) {
  if (!Listen(port)) {
    OnErrorHandler(port);
    listening.set_value(status::kWebSocketUnableToStart);
    return;
  }
  Logger::GetInstance().Trace("[MicroWebSocketServer::StartAsync] Starting the WebSocket server on port {0}",
                            port);
  serving_ = true;
  keep_running_.emplace(io_context_.get_executor());
  {
    std::lock_guard lock(handoff_mutex_);
    accepting_tasks_ = true;
  }
  MeasureCapacity();
  if (capacity_.IsReachedBy(clients_)) {
    // The capacity's line says that no client fits.
    at_capacity_ = true;
  } else {
    Accept();
  }
  listening.set_value(status::kSuccess);
  io_context_.run();
  Logger::GetInstance().Trace("[MicroWebSocketServer::StartAsync] WebSocket server terminated.");
}

bool MicroWebSocketServer::Listen(int port) {
  if (port < 0 || port > 65535) {
    return false;
  }
  const tcp::endpoint endpoint(asio::ip::make_address(kBindAddress),
                               static_cast<unsigned short>(port));
  boost::system::error_code error;
  acceptor_.open(endpoint.protocol(), error);
  if (!error) {
    acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
  }
  if (!error) {
    acceptor_.bind(endpoint, error);
  }
  if (!error) {
    acceptor_.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return false;
  }
  return true;
}

void MicroWebSocketServer::Accept() {
  acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
    if (acceptor_.is_open()) {
      OnAccepted(error, std::move(socket));
    }
  });
}

void MicroWebSocketServer::OnAccepted(const boost::system::error_code& error, tcp::socket socket) {
  // The connection stays queued while the process lacks the file or the
  // memory to take it, so trying again at once would only spin.
  if (LacksResources(error)) {
    PauseAccepting(error);
    return;
  }
  if (!error) {
    if (failed_accepts_ > 0) {
      Logger::GetInstance().Info(
          "[MicroWebSocketServer::Accept] Accepting connections again after {0} failed attempts.", failed_accepts_);
      failed_accepts_ = 0;
      next_accept_pause_ = kFirstAcceptPause;
    }
    auto session = std::make_shared<WebSocketSession>(std::move(socket), AsObserver(), limits_);
    ++clients_;
    sessions_.remove_if([](const auto& known) { return known.expired(); });
    sessions_.push_back(session);
    session->Run();
  }
  if (capacity_.IsReachedBy(clients_)) {
    PauseAtCapacity();
    return;
  }
  Accept();
}

void MicroWebSocketServer::MeasureCapacity() {
  capacity_ = ClientCapacity::Measure();
  auto& log = Logger::GetInstance();
  if (!capacity_.Known()) {
    log.Warn(
        "[MicroWebSocketServer::StartAsync] Unable to tell how many clients fit within the limit of open files: "
        "{0}. Clients are accepted while files are free.",
        capacity_.Failure());
  } else if (capacity_.Clients() == 0) {
    log.Error(
        "[MicroWebSocketServer::StartAsync] No client fits within the limit of {0} open files: {1} are open at "
        "start and {2} are kept for the link to the service and the proxy's own work. No client is accepted; "
        "raise the limit of open files and start the proxy again.",
        capacity_.Limit(), capacity_.OpenAtStart(), ClientCapacity::kReservedFiles);
  } else {
    log.Info(
        "[MicroWebSocketServer::StartAsync] Room for {0} clients within the limit of {1} open files: {2} are open "
        "at start and {3} are kept for the link to the service and the proxy's own work.",
        capacity_.Clients(), capacity_.Limit(), capacity_.OpenAtStart(), ClientCapacity::kReservedFiles);
  }
}

void MicroWebSocketServer::PauseAtCapacity() {
  at_capacity_ = true;
  pause_log_.Paused(clients_);
}

void MicroWebSocketServer::ResumeAccepting() {
  if (!at_capacity_ || !serving_ || capacity_.IsReachedBy(clients_)) {
    return;
  }
  at_capacity_ = false;
  pause_log_.Resumed();
  Accept();
}

void MicroWebSocketServer::PauseAccepting(const boost::system::error_code& error) {
  if (failed_accepts_++ == 0) {
    Logger::GetInstance().Error(
        "[MicroWebSocketServer::Accept] Unable to accept connections: {0}. Trying again after pauses of up to {1} "
        "ms.",
        error.message(), kLongestAcceptPause.count());
  }
  accept_pause_.expires_after(next_accept_pause_);
  next_accept_pause_ = std::min(next_accept_pause_ * 2, kLongestAcceptPause);
  accept_pause_.async_wait([this](boost::system::error_code waited) {
    if (!waited && acceptor_.is_open()) {
      Accept();
    }
  });
}

void MicroWebSocketServer::OnUpgraded(const std::shared_ptr<WebSocketSession>& session,
                                      const WebSocketSession::Request& request) {
  const auto origin = HeaderValue(request, http::field::origin);
  const auto host = HeaderValue(request, http::field::host);
  if (!filter_.IsValidConnection(origin, host)) {
    // Told first: the client that reads its close knows the line is written.
    TellRefusal(origin, host);
    session->Close(1008, kRefusalReason, WebSocketSession::kCloseWait);
    return;
  }
  std::string id = util::GenerateUuid();
  session->SetId(id);
  connections_.emplace(id, session);
  session->Open();
  ForEachCallback(&Callback::on_connect, id, ConnectMetadata{session->Address(), session->Port()});
  Logger::GetInstance().Trace("[MicroWebSocketServer::OnConnectionHandler] Client connected from {0}:{1} assigned ID = {2}.",
      session->Address(), session->Port(), id);
}

void MicroWebSocketServer::TellRefusal(const std::optional<std::string_view>& origin,
                                       const std::optional<std::string_view>& host) {
  if (!SpendClientLine(ClientLineBudget::Kind::kConnectionRefused)) {
    return;
  }
  const auto shown = [](const std::optional<std::string_view>& text) {
    return text ? "'" + util::ClientTextForLog(*text) + "'" : std::string("(none)");
  };
  // The host passes on its own when the origin alone is what is refused.
  const bool origin_refused = filter_.IsValidConnection(std::nullopt, host);
  Logger::GetInstance().Error(
      "[MicroWebSocketServer::OnConnectionHandler] Refusing remote connection from origin {0}, host {1}: {2}.",
      shown(origin), shown(host),
      origin_refused ? "not in allowedOrigins" : "the host is neither localhost nor 127.0.0.1");
}

bool MicroWebSocketServer::TellDrop(ClientLineBudget::Kind why) { return SpendClientLine(why); }

bool MicroWebSocketServer::SpendClientLine(ClientLineBudget::Kind kind) {
  client_lines_.Pass(std::chrono::steady_clock::now());
  if (client_lines_.Spend(kind)) {
    return true;
  }
  if (count_waits_) {
    return false;
  }
  count_waits_ = true;
  count_due_.expires_at(*client_lines_.CountDue());
  count_due_.async_wait([this](boost::system::error_code error) {
    count_waits_ = false;
    if (!error) {
      client_lines_.Pass(std::chrono::steady_clock::now());
    }
  });
  return false;
}

void MicroWebSocketServer::OnMessageWaiting(const std::shared_ptr<WebSocketSession>& session) {
  HandOnOrWait(session);
}

void MicroWebSocketServer::HandOnOrWait(const std::shared_ptr<WebSocketSession>& session) {
  if (!session->HasRoomForWaitingMessage()) {
    waiting_for_own_room_.push_back(session);
    releases_.WakeForRoom();
    return;
  }
  const std::size_t bytes = session->WaitingMessageBytes().value_or(0);
  // Clients that wait for room already go first.
  if (waiting_for_room_.empty() && handed_on_.HasRoomFor(WebSocketSession::CountedBytes(bytes))) {
    session->HandOn();
    return;
  }
  waiting_for_room_.push_back(session);
  releases_.WakeForRoom();
  Logger::GetInstance().Debug(
      "[MicroWebSocketServer::OnMessageWaiting] Client {0} waits to hand on a message of {1} bytes: the messages "
      "handed on hold {2} bytes of at most {3}; clients waiting for room: {4}.",
      session->Id(), bytes, handed_on_.HeldBytes(), handed_on_.MaxBytes(), waiting_for_room_.size());
}

// Only open sessions, each with its id, hand messages on.
void MicroWebSocketServer::OnMessage(WebSocketSession& session, std::string message) {
  handed_on_.Take(WebSocketSession::CountedBytes(message.size()));
  // The message may be let go of on any thread, also once the loop has
  // ended: the room is given back on the server thread, when it runs.
  auto handed = std::make_shared<const HandedMessage>(std::move(message), session.weak_from_this(), releases_);
  const std::shared_ptr<const std::string> shared(handed, &handed->Bytes());
  handed.reset();
  ForEachCallback(&Callback::on_message, session.Id(), shared);
  Logger::GetInstance().Trace("[MicroWebSocketServer::OnMessageHandler] Received message from client ({0} / {1}:{2}).",
      session.Id(), session.Address(), session.Port());
}

void MicroWebSocketServer::OnReleases() {
  for (const ReleaseInbox::Release& release : releases_.Take()) {
    handed_on_.GiveBack(release.bytes);
    if (const auto session = release.session.lock()) {
      session->Released(release.bytes);
    }
  }
  HandOnWaiting();
  // Behind the clients that waited for room already, in the order they came.
  for (const auto& waiting : std::exchange(waiting_for_own_room_, {})) {
    // A client cut or closed meanwhile has no message waiting any more.
    if (const auto session = waiting.lock(); session && session->WaitingMessageBytes()) {
      HandOnOrWait(session);
    }
  }
  if (!waiting_for_room_.empty() || !waiting_for_own_room_.empty()) {
    releases_.WakeForRoom();
  }
}

void MicroWebSocketServer::HandOnWaiting() {
  while (!waiting_for_room_.empty()) {
    const auto session = waiting_for_room_.front().lock();
    // A client cut or closed meanwhile has no message waiting any more.
    const auto bytes = session ? session->WaitingMessageBytes() : std::nullopt;
    if (bytes && !handed_on_.HasRoomFor(WebSocketSession::CountedBytes(*bytes))) {
      return;
    }
    waiting_for_room_.pop_front();
    if (bytes) {
      session->HandOn();
    }
  }
}

void MicroWebSocketServer::OnClosed(WebSocketSession& session, std::uint16_t code,
                                    std::string reason) {
  if (session.Id().empty()) {
    return;
  }
  ReportDisconnection(session, ReportedCloseCode(code), reason);
}

void MicroWebSocketServer::OnEnded() {
  --clients_;
  // The session's connection is closed by the time its last member goes,
  // after this call: the next accept waits until then.
  if (at_capacity_ && serving_) {
    asio::post(io_context_, [this] { ResumeAccepting(); });
  }
}

void MicroWebSocketServer::ReportDisconnection(WebSocketSession& session, int code,
                                               const std::string& reason) {
  const std::string id = session.Id();
  connections_.erase(id);
  ForEachCallback(&Callback::on_disconnect, id,
                  DisconnectMetadata{code, session.Address(), session.Port(), reason});
  Logger::GetInstance().Trace("[MicroWebSocketServer::OnDisconnectionHandler] Client with ID = {0} disconnected from {1}:{2}.",
      id, session.Address(), session.Port());
  session.SetId({});
}

int MicroWebSocketServer::DoStop() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  accept_pause_.cancel();
  failed_accepts_ = 0;
  next_accept_pause_ = kFirstAcceptPause;
  at_capacity_ = false;
  pause_log_.Reset();
  count_due_.cancel();
  client_lines_.End(std::chrono::steady_clock::now());
  for (const auto& known : sessions_) {
    const auto session = known.lock();
    if (!session) {
      continue;
    }
    if (!session->Id().empty()) {
      ReportDisconnection(*session, kDisconnectNormal, {});
    }
    session->Close(kDisconnectNormal, {}, WebSocketSession::kCloseWait);
  }
  {
    std::lock_guard lock(handoff_mutex_);
    accepting_tasks_ = false;
  }
  // The tasks posted before this one still run: the loop ends only once it
  // has run them and the closes have finished.
  keep_running_.reset();
  serving_ = false;
  connections_.clear();
  sessions_.clear();
  waiting_for_room_.clear();
  waiting_for_own_room_.clear();
  Logger::GetInstance().Trace("[MicroWebSocketServer::Stop] Stopping the WebSocket server.");
  return status::kSuccess;
}

int MicroWebSocketServer::DoSend(const std::string& connection_id, const std::string& message) {
  const auto found = connections_.find(connection_id);
  if (found == connections_.end()) {
    return status::kWebSocketUnknownConnection;
  }
  const auto& session = found->second;
  session->Send(std::make_shared<const std::string>(message));
  Logger::GetInstance().Trace("[MicroWebSocketServer::Send] Sending a message to the client ({0} / {1}:{2}).",
      connection_id, session->Address(), session->Port());
  return status::kSuccess;
}

int MicroWebSocketServer::DoBroadcast(const std::string& message) {
  if (connections_.empty()) {
    return status::kWebSocketNoClients;
  }
  Logger::GetInstance().Trace("[MicroWebSocketServer::Broadcast] Broadcasting message to all clients.");
  const auto shared = std::make_shared<const std::string>(message);
  for (const auto& [id, session] : connections_) {
    session->Send(shared);
  }
  return status::kSuccess;
}

void MicroWebSocketServer::OnErrorHandler(int port) {
  DoStop();
  Logger::GetInstance().Error("[MicroWebSocketServer::OnErrorHandler] Error received from the server on "
                            "port {0}.The port may be in use or may be a restricted port on your OS.",
                            port);
  const std::string message =
      "The specified port (" + std::to_string(port) + ") may be in use or is restricted by the OS.";
  ForEachCallback(&Callback::on_error, status::kWebSocketPortUnavailable, message, std::string());
}

}  // namespace vexa::proxy
