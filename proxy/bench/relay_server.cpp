/*
 * Serves a WebSocket echo in which each client frame goes out on a ZeroMQ publisher, through an
 * echo thread that publishes it again, and back through a subscriber before it is written to the
 * client. The constructor connects the two publish/subscribe pairs over loopback and starts the
 * echo and receive threads. It then waits until a probe frame has made the whole loop, and only
 * after that creates the listener. Each session registers a mailbox under its connection id, and
 * the receive thread routes each returning frame by that id. Destruction stops the listener and
 * its sessions before the two threads.
 */
#include "relay_server.h"

#include <chrono>
#include <cstring>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace vexa::proxy::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// The frame that proves the link carries frames both ways; connections are
// numbered from 1.
constexpr std::uint64_t kProbeId = 0;
constexpr int kPollMillis = 100;

// The "*" lets the system pick a free port, and last_endpoint returns the endpoint with that port
// filled in, so the matching subscriber can connect to it.
std::string BindAnywhere(zmq::socket_t& socket) {
  socket.bind("tcp://127.0.0.1:*");
  return socket.get(zmq::sockopt::last_endpoint);
}

}  // namespace

RelayServer::RelayServer()
    : publisher_(context_, zmq::socket_type::pub),
      echo_subscriber_(context_, zmq::socket_type::sub),
      echo_publisher_(context_, zmq::socket_type::pub),
      subscriber_(context_, zmq::socket_type::sub) {
  // Pub/sub drops frames beyond its high-water marks, and a dropped frame
  // would leave its client waiting for ever: with 500 clients a burst reaches
  // the default of 1000, so the relay keeps every frame.
  for (zmq::socket_t* socket : {&publisher_, &echo_publisher_}) socket->set(zmq::sockopt::sndhwm, 0);
  for (zmq::socket_t* socket : {&echo_subscriber_, &subscriber_}) {
    socket->set(zmq::sockopt::rcvhwm, 0);
    socket->set(zmq::sockopt::subscribe, "");
    // The receive timeout makes recv return empty every 100 ms, so Echo and ReceiveLoop recheck
    // stopping_ and the destructor's joins can finish.
    socket->set(zmq::sockopt::rcvtimeo, kPollMillis);
  }
  echo_subscriber_.connect(BindAnywhere(publisher_));
  subscriber_.connect(BindAnywhere(echo_publisher_));
  echo_thread_ = std::thread([this] { Echo(); });
  receive_thread_ = std::thread([this] { ReceiveLoop(); });
  // This must come after the threads start, because only ReceiveLoop sets linked_.
  WaitUntilLinked();
  listener_ = std::make_unique<WebSocketListener>(
      [this](WebSocketListener::Stream& stream, std::uint64_t id) { Session(stream, id); });
}

RelayServer::~RelayServer() {
  // Sessions may still be waiting for frames that only the receive thread delivers, so they end
  // first.
  listener_.reset();
  stopping_ = true;
  receive_thread_.join();
  echo_thread_.join();
}

int RelayServer::Port() const { return listener_->Port(); }

void RelayServer::WaitUntilLinked() {
  while (!linked_) {
    // The probe is repeated every 10 ms because frames published before a subscription is in place
    // are dropped.
    Publish(kProbeId, "", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void RelayServer::Session(WebSocketListener::Stream& stream, std::uint64_t id) {
  const auto mailbox = std::make_shared<Mailbox>();
  {
    std::lock_guard lock(mailboxes_mutex_);
    // The mailbox is registered before the first publish, so a fast reply is not discarded as one
    // for an unknown id.
    mailboxes_[id] = mailbox;
  }
  beast::error_code error;
  beast::flat_buffer buffer;
  while (!error) {
    stream.read(buffer, error);
    if (error) {
      break;
    }
    Publish(id, buffer.data().data(), buffer.size());
    buffer.consume(buffer.size());
    std::string frame;
    {
      std::unique_lock lock(mailbox->mutex);
      // A session has at most one frame in flight, so the front frame is the echo of the one just
      // sent.
      mailbox->arrived.wait(lock, [&] { return !mailbox->frames.empty(); });
      frame = std::move(mailbox->frames.front());
      mailbox->frames.pop_front();
    }
    stream.write(asio::buffer(frame), error);
  }
  std::lock_guard lock(mailboxes_mutex_);
  // The receive thread may still hold its own shared_ptr, so the mailbox can outlive this entry.
  mailboxes_.erase(id);
}

void RelayServer::Publish(std::uint64_t id, const void* data, std::size_t size) {
  // Sessions and WaitUntilLinked publish from several threads, and the lock keeps each id part
  // directly before its frame.
  std::lock_guard lock(publisher_mutex_);
  publisher_.send(zmq::buffer(&id, sizeof id), zmq::send_flags::sndmore);
  publisher_.send(zmq::const_buffer(data, size), zmq::send_flags::none);
}

void RelayServer::Echo() {
  while (!stopping_) {
    zmq::message_t id;
    zmq::message_t frame;
    if (!echo_subscriber_.recv(id) || !echo_subscriber_.recv(frame)) {
      continue;
    }
    echo_publisher_.send(id, zmq::send_flags::sndmore);
    echo_publisher_.send(frame, zmq::send_flags::none);
  }
}

void RelayServer::ReceiveLoop() {
  while (!stopping_) {
    zmq::message_t id_part;
    zmq::message_t frame;
    // The size check guarantees that the memcpy below reads exactly the eight bytes of an id.
    if (!subscriber_.recv(id_part) || !subscriber_.recv(frame) || id_part.size() != sizeof(std::uint64_t)) {
      continue;
    }
    std::uint64_t id = 0;
    std::memcpy(&id, id_part.data(), sizeof id);
    // Id 0 never belongs to a session, because the listener numbers connections from 1.
    if (id == kProbeId) {
      linked_ = true;
      continue;
    }
    std::shared_ptr<Mailbox> mailbox;
    {
      std::lock_guard lock(mailboxes_mutex_);
      const auto found = mailboxes_.find(id);
      if (found == mailboxes_.end()) {
        // A frame whose session has already ended is dropped.
        continue;
      }
      mailbox = found->second;
    }
    {
      std::lock_guard lock(mailbox->mutex);
      mailbox->frames.emplace_back(static_cast<const char*>(frame.data()), frame.size());
    }
    mailbox->arrived.notify_one();
  }
}

}  // namespace vexa::proxy::bench
