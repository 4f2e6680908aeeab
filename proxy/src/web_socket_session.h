#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "byte_room.h"
#include "client_line_budget.h"
#include "idle_watch.h"
#include "platform/linux/progress_readings.h"
#include "platform/linux/socket_progress.h"
#include "write_watch.h"

namespace vexa::proxy {

// One client connection of the WebSocket server, from the HTTP upgrade to the
// end of the TCP connection. Lives on the server thread only; it keeps itself
// alive through its pending operations and reports to its observer.
class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  using Request = boost::beast::http::request<boost::beast::http::empty_body>;

  class Observer {
   public:
    virtual ~Observer() = default;
    // The upgrade completed; the observer accepts (Open) or refuses (Close).
    virtual void OnUpgraded(const std::shared_ptr<WebSocketSession>& session,
                            const Request& request) = 0;
    // A whole message was read and waits to be handed on: the observer hands
    // it on (HandOn) now, or once there is room for it, in the client's own
    // room (HasRoomForWaitingMessage) and in its own. Until then the session
    // reads no further.
    virtual void OnMessageWaiting(const std::shared_ptr<WebSocketSession>& session) = 0;
    // The message handed on. The observer calls Released with its size once
    // whoever it went to has let go of it; until then it holds the client's
    // room.
    virtual void OnMessage(WebSocketSession& session, std::string message) = 0;
    // An opened connection ended, with the close code as the peer gave it, or
    // 1006 when it ended without a close frame (also when the session cut
    // the connection of a client that does not take what is sent to it).
    virtual void OnClosed(WebSocketSession& session, std::uint16_t code, std::string reason) = 0;
    // Any session, opened or not, is being destroyed; its connection's file
    // is closed by then or right after. The observer outlives its sessions.
    virtual void OnEnded() = 0;
    // The session drops its client, for its quiet (kClientQuiet) or for not
    // taking what is sent to it (kClientNotTaking): whether the session
    // writes the drop's line. The observer counts one it leaves out.
    virtual bool TellDrop(ClientLineBudget::Kind why) = 0;
  };

  static constexpr std::size_t kMaxPayloadLength = 16 * 1024 * 1024;
  // What the proxy keeps for a client's message beside its bytes, on its way
  // to the proxy thread (the message's holder and its control block, the
  // proxy thread's queue item with its copy of the client's id, its slot in
  // that queue, its release) or waiting to be written to the client (its
  // shared copy and its place in the outbox), rounded up from what a flood of
  // empty messages was measured to cost: counted for every message, so that
  // empty and tiny ones are bounded too.
  static constexpr std::size_t kMessageBookkeepingBytes = 256;
  // What a message of `bytes` counts against the bounds of a client's
  // messages.
  static constexpr std::size_t CountedBytes(std::size_t bytes) { return bytes + kMessageBookkeepingBytes; }
  // How many of a client's messages may be handed on and not yet let go of:
  // also how many of them may stand before another client's message on its
  // way to the proxy thread.
  static constexpr std::size_t kMaxHandedOnMessages = 16;
  // Room for a largest message and for what queues up behind it while it is
  // written to a client that reads.
  static constexpr std::size_t kMaxWaitingBytes = kMaxPayloadLength + kMessageBookkeepingBytes + 4 * 1024 * 1024;
  // Room for reading messages that a session keeps between them: enough for
  // the usual envelopes, so that only a larger one costs an allocation.
  static constexpr std::size_t kKeptReadBufferBytes = 64 * 1024;
  // What a client's messages handed on and not yet let go of may hold: one
  // of the largest, or many small ones, so that a client's small messages
  // follow each other without waiting for the one before to be let go of.
  static constexpr std::size_t kMaxHandedOnBytes = kMaxPayloadLength + kMessageBookkeepingBytes;
  static constexpr std::chrono::seconds kHandshakeTimeout{30};
  // How long a closing handshake may take, whichever side starts it: the
  // connection of a client that has not answered our close frame, or not
  // ended the connection after its own, is cut then.
  static constexpr std::chrono::seconds kCloseWait{2};
  // A client whose program did nothing for half of it is pinged, and
  // dropped when it still did nothing in the half after the ping.
  static constexpr std::chrono::seconds kIdleTimeout{60};
  // How long a client that something waits for may go without taking any
  // of it: counted from the start of the write under way, or from the last
  // room its program made in its full receive buffer when that came later;
  // once it passed, the client is dropped as soon as its kernel, too, takes
  // nothing between two readings. So a client stays as long as it reads,
  // however slowly, while what waits for it stays under the bound of
  // waiting bytes; only the room it makes counts, which its kernel
  // advertises once it is a good part of the buffer. A client that keeps
  // sending while it takes nothing is dropped too, which the idle time-out
  // does not catch.
  static constexpr std::chrono::seconds kWriteTimeout{30};

  // What one client may cost the server. Tests shorten the times.
  struct Limits {
    // From the TCP connection to the end of the upgrade.
    std::chrono::milliseconds handshake_timeout = kHandshakeTimeout;
    std::chrono::milliseconds idle_timeout = kIdleTimeout;
    // For a client that something waits for to take some of it.
    std::chrono::milliseconds write_timeout = kWriteTimeout;
    // Bytes of the messages waiting to be sent, the one being written among
    // them, each counted with its bookkeeping; a message that would pass it
    // ends the connection.
    std::size_t max_waiting_bytes = kMaxWaitingBytes;
    // Bytes of the client's messages handed on and not yet let go of, each
    // counted with its bookkeeping. A message that would pass it waits, and
    // the client is not read further meanwhile.
    std::size_t max_handed_on_bytes = kMaxHandedOnBytes;
    // How many of them: a message beyond it waits the same way.
    std::size_t max_handed_on_messages = kMaxHandedOnMessages;
  };

  WebSocketSession(boost::asio::ip::tcp::socket socket, Observer& observer, const Limits& limits);
  ~WebSocketSession();

  WebSocketSession(const WebSocketSession&) = delete;
  WebSocketSession& operator=(const WebSocketSession&) = delete;

  void Run();
  // Starts reading frames of an accepted connection.
  void Open();
  void Send(std::shared_ptr<const std::string> message);
  // The size of the message that waits to be handed on; nothing when none
  // waits.
  std::optional<std::size_t> WaitingMessageBytes() const;
  // A message waits, and the client's messages handed on leave room for it,
  // in bytes and in number.
  bool HasRoomForWaitingMessage() const;
  // Hands the waiting message on and reads the next.
  void HandOn();
  // A message handed on, counting `counted_bytes`, was let go of: its room
  // is free again.
  void Released(std::size_t counted_bytes);
  // Closes with a close frame when the connection is upgraded, or once its
  // upgrade is done when that is under way, and otherwise drops it; a peer that
  // does not answer the close is dropped after `wait`.
  void Close(std::uint16_t code, const std::string& reason, std::chrono::milliseconds wait);

  const std::string& Address() const { return address_; }
  int Port() const { return port_; }
  const std::string& Id() const { return id_; }
  void SetId(std::string id) { id_ = std::move(id); }

 private:
  // kHandshake reads the upgrade request; kAccepting answers it. kDropped:
  // the connection was cut under an open session, whose read then ends it.
  // kEnded: the connection is cut, or closes as the session goes.
  enum class State { kHandshake, kAccepting, kUpgraded, kOpen, kDropped, kClosing, kEnded };

  void OnRequestRead(boost::beast::error_code error);
  void OnAccepted(boost::beast::error_code error);
  void ReadNext();
  void OnRead(boost::beast::error_code error);
  void DiscardWaiting();
  void WriteNext();
  void OnWritten(boost::beast::error_code error);
  void AwaitWriteCheck(std::chrono::steady_clock::duration wait);
  void OnWriteCheck();
  // Watches an open connection for a client whose program does nothing: no
  // byte from it, and nothing it takes of what waits for it.
  void WatchIdle();
  void OnIdleCheck();
  // Reads the kernel's counts of the connection and notes what they show of
  // the client's program since the reading before; the reading, or nothing
  // when the kernel does not tell.
  std::optional<platform::SocketProgress> ReadProgress();
  void Ping();
  void Drop();
  std::uint16_t CloseCodeOf(boost::beast::error_code error) const;
  void StartClosing(const boost::beast::websocket::close_reason& reason);
  // Cuts the connection once `wait` has passed, unless it ended before.
  void CutAfter(std::chrono::milliseconds wait);
  // The client's close frame arrived.
  void OnPeerClosing();
  void End();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  // Bounds a close, ours or the client's, also when a write to a peer that
  // stopped reading holds the close frame back.
  boost::asio::steady_timer close_deadline_;
  // Runs while a write is under way, at the write watch's pace: each time it
  // reads the connection's counts, besides the idle check's readings.
  boost::asio::steady_timer write_check_;
  WriteWatch write_watch_;
  // Runs while the connection is open, at the idle watch's pace: each time
  // it reads the kernel's counts of the connection.
  boost::asio::steady_timer idle_check_;
  IdleWatch idle_watch_;
  // Since the last idle check, the client's program showed itself: a frame
  // came from it (a message, a ping, a pong), or a reading saw it act.
  bool acted_ = false;
  // Since the last idle check, a reading could not have shown what the
  // client's program took.
  bool taking_hidden_ = false;
  // A ping whose write has not completed: the stream takes one at a time.
  bool ping_pending_ = false;
  // The read buffer holds a whole message that waits to be handed on; the
  // session reads no further meanwhile, so that TCP holds the client back.
  bool message_waiting_ = false;
  // The client's messages handed on and not yet let go of, each counted with
  // its bookkeeping, and how many they are.
  ByteRoom handed_on_;
  std::size_t handed_on_messages_ = 0;
  // The kernel's counts of the connection, read by either check and when it
  // opened; nothing until the kernel told them.
  std::optional<platform::ProgressReadings> readings_;
  const Limits limits_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser_;
  std::deque<std::shared_ptr<const std::string>> outbox_;
  // Bytes of the messages in the outbox, each counted with its bookkeeping.
  std::size_t waiting_bytes_ = 0;
  bool writing_ = false;
  State state_ = State::kHandshake;
  // A close asked for while the upgrade was being answered.
  std::optional<boost::beast::websocket::close_reason> pending_close_;
  Observer& observer_;
  std::string address_;
  int port_ = 0;
  std::string id_;
};

}  // namespace vexa::proxy
