#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "byte_room.h"
#include "capacity_pause_log.h"
#include "client_capacity.h"
#include "client_line_budget.h"
#include "connection_filter.h"
#include "release_inbox.h"
#include "web_socket_server_interface.h"
#include "web_socket_session.h"

namespace vexa::proxy {

// WebSocketServer over Boost.Beast, listening on the loopback address only.
// One server thread runs the event loop, every handler and every connection;
// other threads reach the connections by posting a task to it and waiting for
// the task's result. The loop runs from Start to Stop, whether or not it has
// a connection or an accept to wait for.
class MicroWebSocketServer final : public WebSocketServer, private WebSocketSession::Observer {
 public:
  static constexpr const char* kBindAddress = "127.0.0.1";
  static constexpr const char* kRefusalReason = "Unable to accept connection request";
  // After an accept that failed for lack of resources (open files, memory),
  // accepting pauses: first this long, then twice as long each time, up to
  // the longest pause, until an accept succeeds. Clients alone do not get
  // there: accepting pauses while they hold as many files as the
  // ClientCapacity leaves them, until one leaves.
  static constexpr std::chrono::milliseconds kFirstAcceptPause{100};
  static constexpr std::chrono::milliseconds kLongestAcceptPause{1000};
  // What the messages handed on to the callbacks and not yet let go of may
  // hold in all, each counted with its bookkeeping: room for four of the
  // largest. A client whose message would pass it waits, in turn, and is not
  // read further meanwhile. Each client has at most its own room handed on
  // (WebSocketSession::Limits), besides one message that waits.
  static constexpr std::size_t kMaxHandedOnBytes = 4 * WebSocketSession::kMaxHandedOnBytes;
  // A caller waiting for a task's result spins this many times before it
  // sleeps, where the process may run on at least kCoresToSpin cores; on
  // fewer it sleeps at once. While it spins, the server thread runs the task
  // and the client it writes to wakes: with ZeroMQ's threads beside them,
  // fewer cores than that leave the spin taking the core one of them needs.
  static constexpr int kReplySpins = 10000;
  static constexpr int kCoresToSpin = 4;
  // The lines that clients cause on the server thread, those of connections
  // refused for their origin or host and of clients dropped for their quiet
  // or for not taking what is sent to them: one each, together a tenth of the
  // budget of the lines that clients cause through the hub.
  static constexpr ClientLineBudget::Limits kClientLines{.lines = ClientLineBudget::kLinesPerInterval / 10};

  // `capacity_quiet_interval`: see CapacityPauseLog. `client_lines`: see
  // ClientLineBudget.
  explicit MicroWebSocketServer(ConnectionFilter filter = ConnectionFilter{},
                                WebSocketSession::Limits limits = {},
                                std::chrono::milliseconds capacity_quiet_interval = CapacityPauseLog::kQuietInterval,
                                std::size_t max_handed_on_bytes = kMaxHandedOnBytes,
                                const ClientLineBudget::Limits& client_lines = kClientLines);
  ~MicroWebSocketServer() override;

  MicroWebSocketServer(const MicroWebSocketServer&) = delete;
  MicroWebSocketServer& operator=(const MicroWebSocketServer&) = delete;

  void AddCallback(Callback callback) override;
  void RemoveCallback(int id) override;
  int Start(int port) override;
  int Stop() override;
  int Send(const std::string& connection_id, const std::string& message) override;
  int Broadcast(const std::string& message) override;

 private:
  class Reply;
  class Task;
  class HandedMessage;

  // Server thread.
  void DoStart(int port, std::promise<int> listening);
  bool Listen(int port);
  void Accept();
  void OnAccepted(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);
  void PauseAccepting(const boost::system::error_code& error);
  void MeasureCapacity();
  void PauseAtCapacity();
  void ResumeAccepting();
  int DoStop();
  int DoSend(const std::string& connection_id, const std::string& message);
  int DoBroadcast(const std::string& message);
  void OnErrorHandler(int port);
  void OnUpgraded(const std::shared_ptr<WebSocketSession>& session,
                  const WebSocketSession::Request& request) override;
  // The line of a connection refused for `origin` or `host`, within the
  // budget.
  void TellRefusal(const std::optional<std::string_view>& origin, const std::optional<std::string_view>& host);
  // Whether a line of that kind is written, within the budget; once one is
  // left out, the count comes at the interval's end.
  bool SpendClientLine(ClientLineBudget::Kind kind);
  bool TellDrop(ClientLineBudget::Kind why) override;
  void OnMessageWaiting(const std::shared_ptr<WebSocketSession>& session) override;
  // Hands the session's waiting message on when its own room and the room
  // of all have space for it and no client waits for room before it;
  // otherwise it waits.
  void HandOnOrWait(const std::shared_ptr<WebSocketSession>& session);
  void OnMessage(WebSocketSession& session, std::string message) override;
  // Gives back the room of the messages let go of, and hands on what waited
  // for it.
  void OnReleases();
  // Hands on the messages of the clients that wait for room, in the order
  // they came, while there is room.
  void HandOnWaiting();
  void OnClosed(WebSocketSession& session, std::uint16_t code, std::string reason) override;
  void OnEnded() override;
  WebSocketSession::Observer& AsObserver();
  void ReportDisconnection(WebSocketSession& session, int code, const std::string& reason);

  // Any thread: runs `work` on the server thread and returns its result, or
  // kWebSocketNotStarted when the server stops before running it.
  int RunOnServerThread(std::function<int()> work);

  template <typename Member, typename... Args>
  void ForEachCallback(Member member, const Args&... args);

  ConnectionFilter filter_;
  const WebSocketSession::Limits limits_;
  // kReplySpins, or 0 on too few cores.
  const int reply_spins_;
  boost::asio::io_context io_context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread server_thread_;
  std::mutex callbacks_mutex_;
  std::vector<Callback> callbacks_;
  // Orders posting a task against the loop's refusing further tasks.
  std::mutex handoff_mutex_;
  bool accepting_tasks_ = false;
  std::atomic<bool> running_{false};

  // Server thread only.
  bool serving_ = false;
  // Keeps the loop running while it has nothing to wait for (no client fits
  // within the limit of open files, say), so that a task posted to it, and
  // whoever waits for that task, is never left behind by a loop that ended.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running_;
  boost::asio::steady_timer accept_pause_{io_context_};
  // The accepts that failed for lack of resources since the last one that
  // succeeded, and the pause after the next such failure.
  int failed_accepts_ = 0;
  std::chrono::milliseconds next_accept_pause_ = kFirstAcceptPause;
  ClientCapacity capacity_;
  // Sessions not yet ended, each holding its connection's file.
  std::size_t clients_ = 0;
  // Accepting pauses until a client leaves.
  bool at_capacity_ = false;
  CapacityPauseLog pause_log_;
  ClientLineBudget client_lines_;
  // Waits for the interval's end while a count of the lines left out is due.
  boost::asio::steady_timer count_due_{io_context_};
  bool count_waits_ = false;
  std::unordered_map<std::string, std::shared_ptr<WebSocketSession>> connections_;
  std::list<std::weak_ptr<WebSocketSession>> sessions_;
  // The messages handed on that are not yet let go of, and the sessions
  // whose message waits for room among them; a session whose message waits
  // for its own room joins those once it has that.
  ByteRoom handed_on_;
  std::deque<std::weak_ptr<WebSocketSession>> waiting_for_room_;
  std::deque<std::weak_ptr<WebSocketSession>> waiting_for_own_room_;
  // Any thread: the messages let go of, by holders that let go before the
  // server is destroyed.
  ReleaseInbox releases_;
};

}  // namespace vexa::proxy
