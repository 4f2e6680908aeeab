// What the kernel's counts of a connection say of the peer's program, on a
// bare loopback TCP connection whose two ends the test plays.

#include "platform/linux/progress_readings.h"
#include "platform/linux/socket_progress.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// The kernel's tcp_info, with the peer's window; not <netinet/tcp.h>, whose
// struct of the same name would clash with it.
#include <linux/tcp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "deadline.h"

namespace vexa::proxy::platform {
namespace {

using namespace std::chrono_literals;

// A connection on the loopback interface: `writer` is the end whose counts
// are read, `reader` the peer, whose program the test plays.
class LoopbackConnection {
 public:
  LoopbackConnection() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    reader = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = listener >= 0 && reader >= 0 &&
                           ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           ::listen(listener, 1) == 0 &&
                           ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                           ::connect(reader, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           (writer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;
    ::close(listener);
    if (!connected) {
      throw std::runtime_error("no loopback connection");
    }
  }
  ~LoopbackConnection() {
    ::close(writer);
    ::close(reader);
  }

  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  SocketProgress Progress() const {
    const auto progress = ReadSocketProgress(writer);
    if (!progress) {
      throw std::runtime_error("the kernel told no progress");
    }
    return *progress;
  }

  // Bytes written that the reader's kernel has not acknowledged yet.
  int Unacknowledged() const {
    int bytes = 0;
    if (::ioctl(writer, SIOCOUTQ, &bytes) != 0) {
      throw std::runtime_error("the kernel told no bytes in the send queue");
    }
    return bytes;
  }

  // The room the reader's kernel advertises.
  std::uint32_t PeerWindow() const {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(writer, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
      throw std::runtime_error("the kernel told no TCP state");
    }
    return info.tcpi_snd_wnd;
  }

  // Writes what the writer's socket takes of `bytes` now.
  void WriteSome(std::size_t bytes) const {
    const std::string data(bytes, 'd');
    if (::send(writer, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
      throw std::runtime_error("the write failed");
    }
  }

  int writer = -1;
  int reader = -1;
};

// Until the reader's buffer is full and its kernel advertises no room.
SocketProgress FillReader(const LoopbackConnection& connection) {
  const vexa::test::Deadline deadline(20s);
  while (!deadline.Passed()) {
    connection.WriteSome(64 * 1024);
    std::this_thread::sleep_for(10ms);
    if (const auto progress = connection.Progress(); progress.peer_window_closed) {
      return progress;
    }
  }
  throw std::runtime_error("the reader's window never closed");
}

// Until the reader's buffer is full with all that was written: never more
// than the room it advertises, and the next write only once the last is
// acknowledged, so that nothing waits to be sent when its window closes, as
// at the end of a burst.
SocketProgress FillReaderWithAll(const LoopbackConnection& connection) {
  const vexa::test::Deadline deadline(20s);
  while (!deadline.Passed()) {
    if (connection.Unacknowledged() == 0) {
      const std::uint32_t room = connection.PeerWindow();
      if (room == 0) {
        return connection.Progress();
      }
      connection.WriteSome(std::min<std::size_t>(room, 64 * 1024));
    }
    std::this_thread::sleep_for(1ms);
  }
  throw std::runtime_error("the reader's window never closed with nothing waiting to be sent");
}

// The reader's program does nothing at all: its kernel takes a small message
// every few milliseconds, as from the service's heartbeat, then fills its
// buffer, and none of it shows the program at work, though bytes are
// acknowledged and the window it advertises moves. Read this often, a message
// is now and then still unacknowledged at the next reading, as the reader's
// kernel delays its acknowledgements: no stall either.
TEST(SocketProgressTest, AKernelAloneShowsNoProgramAtWork) {
  LoopbackConnection connection;
  const SocketProgress start = connection.Progress();
  EXPECT_FALSE(start.bytes_waiting);
  ProgressReadings readings(start);
  for (int message = 0; message < 100; ++message) {
    connection.WriteSome(200);
    std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(readings.Next(connection.Progress()).program_acted) << "after message " << message;
  }
  EXPECT_GT(connection.Progress().bytes_acknowledged, start.bytes_acknowledged)
      << "the reader's kernel acknowledged nothing";

  const SocketProgress full = FillReader(connection);
  EXPECT_TRUE(full.bytes_waiting) << "what the full buffer left unsent does not show";
  ProgressReadings from_full(full);
  connection.WriteSome(64 * 1024);
  for (int reading = 0; reading < 3; ++reading) {
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(from_full.Next(connection.Progress()).program_acted) << "a full buffer made room on its own";
  }
}

// The reader's program reads from its full buffer, or sends: both show.
TEST(SocketProgressTest, AProgramThatReadsFromAFullBufferOrSendsIsSeen) {
  LoopbackConnection connection;
  const SocketProgress full = FillReader(connection);
  std::vector<char> taken(1024 * 1024);
  const vexa::test::Deadline deadline(20s);
  bool seen = false;
  while (!seen && !deadline.Passed()) {
    ::recv(connection.reader, taken.data(), taken.size(), MSG_DONTWAIT);
    std::this_thread::sleep_for(10ms);
    seen = ProgressReadings(full).Next(connection.Progress()).program_acted;
  }
  EXPECT_TRUE(seen) << "what the program read did not show";

  const SocketProgress before = connection.Progress();
  ASSERT_EQ(::send(connection.reader, "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_TRUE(
      vexa::test::WaitUntil([&] { return ProgressReadings(before).Next(connection.Progress()).program_acted; }, 20s))
      << "what the program sent did not show";
}

// At the end of a burst the reader's program reads all that waits in its full
// buffer. Nothing more is sent, so nothing more is acknowledged: the window
// its kernel opens again is the only sign.
TEST(SocketProgressTest, AProgramThatEmptiesItsFullBufferAfterTheLastWriteIsSeen) {
  LoopbackConnection connection;
  const SocketProgress full = FillReaderWithAll(connection);
  std::vector<char> taken(1024 * 1024);
  while (::recv(connection.reader, taken.data(), taken.size(), MSG_DONTWAIT) > 0) {
  }
  EXPECT_TRUE(
      vexa::test::WaitUntil([&] { return ProgressReadings(full).Next(connection.Progress()).program_took; }, 20s))
      << "the reads that emptied the buffer did not show";
  EXPECT_EQ(connection.Progress().bytes_acknowledged, full.bytes_acknowledged) << "more was sent after the burst";
}

}  // namespace
}  // namespace vexa::proxy::platform
