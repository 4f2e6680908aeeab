#include "web_socket_session.h"

#include "logger.h"
#include "platform/linux/socket_progress.h"
#include "web_socket_server_interface.h"

namespace vexa::proxy {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t kCloseNoStatus = 1005;
constexpr std::uint16_t kCloseAbnormal = 1006;

}  // namespace

WebSocketSession::WebSocketSession(boost::asio::ip::tcp::socket socket, Observer& observer,
                                   const Limits& limits)
    : ws_(std::move(socket)),
      close_deadline_(ws_.get_executor()),
      write_check_(ws_.get_executor()),
      write_watch_(limits.write_timeout),
      idle_check_(ws_.get_executor()),
      idle_watch_(limits.idle_timeout),
      handed_on_(limits.max_handed_on_bytes),
      limits_(limits),
      observer_(observer) {
  boost::system::error_code error;
  // Envelopes are small and answered at once: waiting to coalesce them with
  // later writes only adds the peer's delayed acknowledgement to every round trip.
  beast::get_lowest_layer(ws_).socket().set_option(boost::asio::ip::tcp::no_delay(true), error);
  const auto peer = beast::get_lowest_layer(ws_).socket().remote_endpoint(error);
  if (!error) {
    address_ = peer.address().to_string();
    port_ = peer.port();
  }
}

WebSocketSession::~WebSocketSession() { observer_.OnEnded(); }

void WebSocketSession::Run() {
  parser_.emplace();
  beast::get_lowest_layer(ws_).expires_after(limits_.handshake_timeout);
  http::async_read(beast::get_lowest_layer(ws_), buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code error, std::size_t) {
                     self->OnRequestRead(error);
                   });
}

void WebSocketSession::OnRequestRead(beast::error_code error) {
  if (error || state_ != State::kHandshake) {
    End();
    return;
  }
  auto& stream = beast::get_lowest_layer(ws_);
  stream.expires_never();
  // The stream's own idle time-out counts only what the client sends, so a
  // client reading a long backlog, which takes what is sent but has nothing
  // to say, would be dropped: the session watches both ways itself.
  ws_.set_option(
      websocket::stream_base::timeout{limits_.handshake_timeout, websocket::stream_base::none(), false});
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    acted_ = true;
    if (kind == websocket::frame_type::close) {
      OnPeerClosing();
    }
  });
  ws_.read_message_max(kMaxPayloadLength);
  ws_.auto_fragment(false);
  ws_.binary(true);
  // Whatever the client sent is not a WebSocket upgrade: Beast answers it
  // with an HTTP error and the accept fails.
  state_ = State::kAccepting;
  ws_.async_accept(parser_->get(), [self = shared_from_this()](beast::error_code accept_error) {
    self->OnAccepted(accept_error);
  });
}

void WebSocketSession::OnAccepted(beast::error_code error) {
  if (error || state_ != State::kAccepting) {
    End();
    return;
  }
  const Request request = parser_->release();
  parser_.reset();
  buffer_.clear();
  state_ = State::kUpgraded;
  if (pending_close_) {
    // The client takes the connection as open, so it gets its close frame.
    StartClosing(*pending_close_);
    return;
  }
  // The observer either opens the connection or closes it.
  observer_.OnUpgraded(shared_from_this(), request);
}

void WebSocketSession::Open() {
  if (state_ != State::kUpgraded) {
    return;
  }
  state_ = State::kOpen;
  ReadProgress();
  ReadNext();
  WatchIdle();
}

void WebSocketSession::ReadNext() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
    self->OnRead(error);
  });
}

void WebSocketSession::OnRead(beast::error_code error) {
  if (error) {
    // A close we started ends the read too, but whoever started it has
    // already accounted for it; only the peer's end, a broken connection or
    // one we cut is news.
    if (state_ == State::kOpen || state_ == State::kDropped) {
      const std::uint16_t code = CloseCodeOf(error);
      std::string reason(ws_.reason().reason.data(), ws_.reason().reason.size());
      // The connection goes with the read: a client that ended its sending
      // side but reads nothing would otherwise keep a write under way, and
      // the connection with it, for good.
      End();
      observer_.OnClosed(*this, code, std::move(reason));
    }
    return;
  }
  acted_ = true;
  message_waiting_ = true;
  if (state_ == State::kOpen) {
    observer_.OnMessageWaiting(shared_from_this());
    return;
  }
  // A message read before the connection was cut comes from a client that
  // is gone, and one read while closing from a client the observer was told
  // is gone.
  DiscardWaiting();
  // While closing, the close operation reads on until the peer's close
  // frame. The connection may have been cut while the read completed:
  // reading on fails at once on the cut connection and reports its end.
  if (state_ == State::kDropped) {
    ReadNext();
  }
}

std::optional<std::size_t> WebSocketSession::WaitingMessageBytes() const {
  if (!message_waiting_) {
    return std::nullopt;
  }
  return buffer_.size();
}

bool WebSocketSession::HasRoomForWaitingMessage() const {
  return message_waiting_ && handed_on_messages_ < limits_.max_handed_on_messages &&
         handed_on_.HasRoomFor(CountedBytes(buffer_.size()));
}

void WebSocketSession::HandOn() {
  if (!message_waiting_ || state_ != State::kOpen) {
    return;
  }
  // Text frames are taken like binary ones: the envelope is bytes either way.
  std::string message = beast::buffers_to_string(buffer_.data());
  DiscardWaiting();
  handed_on_.Take(CountedBytes(message.size()));
  ++handed_on_messages_;
  // Until now the session held the client back: that was not its quiet.
  acted_ = true;
  observer_.OnMessage(*this, std::move(message));
  // The connection may have been cut while the observer handled the message
  // (a reply it could not queue): reading on fails at once on the cut
  // connection and reports its end.
  if (state_ == State::kOpen || state_ == State::kDropped) {
    ReadNext();
  }
}

void WebSocketSession::Released(std::size_t counted_bytes) {
  handed_on_.GiveBack(counted_bytes);
  --handed_on_messages_;
}

void WebSocketSession::DiscardWaiting() {
  message_waiting_ = false;
  buffer_.consume(buffer_.size());
  // The buffer grows to the largest message read; without this, a client
  // that sent one large message would hold its room as long as it stays.
  if (buffer_.capacity() > kKeptReadBufferBytes) {
    buffer_.shrink_to_fit();
  }
}

std::uint16_t WebSocketSession::CloseCodeOf(beast::error_code error) const {
  if (error == websocket::error::closed) {
    const auto code = static_cast<std::uint16_t>(ws_.reason().code);
    return code == websocket::close_code::none ? kCloseNoStatus : code;
  }
  if (error == websocket::error::bad_close_code) {
    // The protocol forbids the code the peer sent, so the library drops it.
    return WebSocketServer::kDisconnectUnknown;
  }
  if (error == websocket::error::message_too_big) {
    return websocket::close_code::too_big;
  }
  // The peer's close frame arrived, but the connection broke before the
  // closing handshake ended, as when the peer drops it right after its close:
  // the code it sent still stands.
  if (const auto code = static_cast<std::uint16_t>(ws_.reason().code); code != websocket::close_code::none) {
    return code;
  }
  return kCloseAbnormal;
}

void WebSocketSession::Send(std::shared_ptr<const std::string> message) {
  if (state_ != State::kOpen) {
    return;
  }
  const std::size_t counted = CountedBytes(message->size());
  if (counted > limits_.max_waiting_bytes - waiting_bytes_) {
    if (observer_.TellDrop(ClientLineBudget::Kind::kClientNotTaking)) {
      Logger::GetInstance().Warn(
          "[WebSocketSession::Send] Client {0} does not take what is sent to it: {1} bytes are waiting. Closing "
          "the connection.",
          id_, waiting_bytes_);
    }
    Drop();
    return;
  }
  waiting_bytes_ += counted;
  outbox_.push_back(std::move(message));
  if (!writing_) {
    WriteNext();
  }
}

void WebSocketSession::WriteNext() {
  writing_ = true;
  const auto now = Clock::now();
  write_watch_.WriteBegan(now);
  AwaitWriteCheck(write_watch_.UntilNextCheck(now));
  ws_.async_write(boost::asio::buffer(*outbox_.front()),
                  [self = shared_from_this()](beast::error_code error, std::size_t) {
                    self->OnWritten(error);
                  });
}

void WebSocketSession::OnWritten(beast::error_code error) {
  writing_ = false;
  write_check_.cancel();
  waiting_bytes_ -= CountedBytes(outbox_.front()->size());
  outbox_.pop_front();
  if (error || state_ != State::kOpen) {
    outbox_.clear();
    waiting_bytes_ = 0;
    return;
  }
  if (!outbox_.empty()) {
    WriteNext();
  }
}

void WebSocketSession::AwaitWriteCheck(Clock::duration wait) {
  write_check_.expires_after(wait);
  write_check_.async_wait([self = shared_from_this()](beast::error_code error) {
    if (!error) {
      self->OnWriteCheck();
    }
  });
}

// A write waits while the client's receive buffer is full, and a client that
// reads makes room in it, which the readings see. A write that completes
// starts the time-out again for the next, as the client's kernel took all of
// it; what the kernel of a client whose program stopped takes on its own is
// bounded by its buffer, and the idle check drops such a client.
void WebSocketSession::OnWriteCheck() {
  // A check whose write completed as it passed finds the next write's check
  // waiting, or no write left. While closing, the close's own deadline ends
  // the connection.
  if (!writing_ || state_ != State::kOpen) {
    return;
  }
  const auto progress = ReadProgress();
  const auto now = Clock::now();
  if (!progress) {
    // Nothing shows what the client takes: the time-out counts from the
    // write's start.
    if (write_watch_.TimedOut(now)) {
      if (observer_.TellDrop(ClientLineBudget::Kind::kClientNotTaking)) {
        Logger::GetInstance().Warn(
            "[WebSocketSession::OnWriteCheck] Client {0} did not take a message within {1} ms: {2} bytes are "
            "waiting. Closing the connection.",
            id_, write_watch_.Timeout().count(), waiting_bytes_);
      }
      Drop();
      return;
    }
  } else if (write_watch_.Check(now, progress->bytes_acknowledged)) {
    if (observer_.TellDrop(ClientLineBudget::Kind::kClientNotTaking)) {
      Logger::GetInstance().Warn(
          "[WebSocketSession::OnWriteCheck] Client {0} took nothing for {1} ms while its receive buffer was full: "
          "{2} bytes are waiting. Closing the connection.",
          id_, write_watch_.Timeout().count(), waiting_bytes_);
    }
    Drop();
    return;
  }
  AwaitWriteCheck(write_watch_.UntilNextCheck(now));
}

void WebSocketSession::WatchIdle() {
  idle_check_.expires_after(idle_watch_.Interval());
  idle_check_.async_wait([self = shared_from_this()](beast::error_code error) {
    if (!error) {
      self->OnIdleCheck();
    }
  });
}

// A frame from the client is not all that shows its program alive. A
// client sending a large message sends no other frame, not even a pong,
// until that message is through, but its bytes arrive. And a client reading
// a long backlog has nothing to say, and the ping waits behind what it has yet
// to read, but it makes room in its full receive buffer, which its kernel
// then acknowledges. What the client's kernel does on its own proves nothing:
// it takes what is written to a program that stopped as long as its buffer
// has room, and on the loopback interface that is megabytes, so a completed
// write is no sign of life.
//
// The kernel's counts are read at every check, several times per half idle
// time-out, and by the write checks in between: a buffer that a reading
// client keeps nearly full is seen full at some readings and open at others,
// and only a reading that found the connection stalled tells what the
// program did next. A client that takes a chunk now and then, as a library
// that empties the socket into a buffer of its own does, is seen at each.
void WebSocketSession::OnIdleCheck() {
  if (state_ != State::kOpen) {
    return;
  }
  ReadProgress();
  // A client whose message waits to be handed on is not read meanwhile: its
  // quiet is the proxy's doing.
  if (message_waiting_) {
    acted_ = true;
  }
  const IdleWatch::Verdict verdict = idle_watch_.Reading(acted_, !taking_hidden_);
  acted_ = false;
  taking_hidden_ = false;
  if (verdict == IdleWatch::Verdict::kPing) {
    Ping();
  } else if (verdict == IdleWatch::Verdict::kDrop) {
    if (observer_.TellDrop(ClientLineBudget::Kind::kClientQuiet)) {
      // Where its receive buffer had room, nothing shows whether the program
      // took what its kernel did.
      if (idle_watch_.TakingShownAfterPing()) {
        Logger::GetInstance().Warn(
            "[WebSocketSession::OnIdleCheck] Client {0} took nothing while its receive buffer was full, sent "
            "nothing and did not answer a ping within {1} ms. Closing the connection.",
            id_, idle_watch_.QuietAfterPing().count());
      } else {
        Logger::GetInstance().Warn(
            "[WebSocketSession::OnIdleCheck] Client {0} sent nothing and did not answer a ping within {1} ms. "
            "Closing the connection.",
            id_, idle_watch_.QuietAfterPing().count());
      }
    }
    Drop();
    return;
  }
  WatchIdle();
}

// Both checks judge what the client's program took by these readings alone.
std::optional<platform::SocketProgress> WebSocketSession::ReadProgress() {
  const auto progress = platform::ReadSocketProgress(beast::get_lowest_layer(ws_).socket().native_handle());
  if (!progress || !readings_) {
    taking_hidden_ = true;
    if (progress) {
      readings_.emplace(*progress);
    }
    return progress;
  }
  const platform::ProgressReadings::Signs signs = readings_->Next(*progress);
  if (signs.program_took) {
    write_watch_.ProgramTook(Clock::now());
  }
  acted_ = acted_ || signs.program_acted;
  taking_hidden_ = taking_hidden_ || !signs.taking_shown;
  return progress;
}

void WebSocketSession::Ping() {
  // A ping still waiting behind a write that does not complete stands for
  // this one.
  if (ping_pending_) {
    return;
  }
  ping_pending_ = true;
  ws_.async_ping({}, [self = shared_from_this()](beast::error_code) { self->ping_pending_ = false; });
}

// A client that does not take what is sent to it would not take a close
// frame in time either, so the connection is cut at once. The pending read
// then fails and reports the end as that of any connection that broke; until
// then nothing more is queued. A session whose message waits to be handed on
// has no read pending: the message comes from a client that is gone, and a
// read started in its place fails at once.
void WebSocketSession::Drop() {
  state_ = State::kDropped;
  idle_check_.cancel();
  write_check_.cancel();
  beast::get_lowest_layer(ws_).close();
  if (message_waiting_) {
    DiscardWaiting();
    ReadNext();
  }
}

void WebSocketSession::Close(std::uint16_t code, const std::string& reason,
                             std::chrono::milliseconds wait) {
  const websocket::close_reason close_frame(static_cast<websocket::close_code>(code), reason);
  switch (state_) {
    case State::kHandshake:
      // No WebSocket yet to send a close frame on; the request's read ends
      // with the connection.
      state_ = State::kEnded;
      beast::get_lowest_layer(ws_).close();
      return;
    case State::kAccepting:
      // The upgrade response may already have reached the client; the close
      // frame follows once the upgrade is done.
      if (pending_close_) {
        return;
      }
      pending_close_ = close_frame;
      break;
    case State::kUpgraded:
    case State::kOpen:
      StartClosing(close_frame);
      break;
    // The connection is cut already, goes with the session, or goes when
    // the close under way ends or its deadline passes.
    case State::kDropped:
    case State::kClosing:
    case State::kEnded:
      return;
  }
  CutAfter(wait);
}

void WebSocketSession::CutAfter(std::chrono::milliseconds wait) {
  close_deadline_.expires_after(wait);
  close_deadline_.async_wait([self = shared_from_this()](beast::error_code error) {
    if (!error) {
      beast::get_lowest_layer(self->ws_).close();
    }
  });
}

// The library answers the client's close frame and then waits for the client
// to end the connection, both without a bound of its own: the answer waits
// behind a message being written, which a client that stopped reading never
// takes, and a client may never end the connection. The read, and with it
// the session, ends when the connection is cut.
void WebSocketSession::OnPeerClosing() {
  if (state_ == State::kOpen) {
    CutAfter(kCloseWait);
  }
}

// The connection closes as the session goes, once nothing is under way on
// it. A write or a ping under way waits for a client that may never take it,
// so the connection is cut and they end at once: whatever waits to be
// written is given up. Cancelling them would not do, as a write that has
// just moved some bytes goes on with the next ones.
void WebSocketSession::End() {
  state_ = State::kEnded;
  idle_check_.cancel();
  write_check_.cancel();
  close_deadline_.cancel();
  if (writing_ || ping_pending_) {
    beast::get_lowest_layer(ws_).close();
  }
}

void WebSocketSession::StartClosing(const websocket::close_reason& reason) {
  state_ = State::kClosing;
  idle_check_.cancel();
  // Whoever the client's messages go to has heard that it is gone, or never
  // heard of it: a message still waiting goes nowhere.
  if (message_waiting_) {
    DiscardWaiting();
  }
  // Frames not yet started are dropped; the one being written finishes first.
  if (!outbox_.empty()) {
    outbox_.resize(1);
    waiting_bytes_ = CountedBytes(outbox_.front()->size());
  }
  ws_.async_close(reason, [self = shared_from_this()](beast::error_code) { self->End(); });
}

}  // namespace vexa::proxy
