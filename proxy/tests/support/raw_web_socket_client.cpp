/*
 * Speaks WebSocket by hand over a loopback TCP socket, so tests can send what a library client
 * would refuse, such as false announced lengths, and end the connection in chosen ways. Upgrade
 * performs the HTTP handshake; SendFrame and SendClose then write masked frames and ReadFrame
 * parses server frames. All reads go through received_: Fill appends to it, ReadUpgradeResponse
 * leaves bytes after the handshake there, ReadFrame consumes one frame, and TakeWaiting adds to it
 * without parsing.
 */
#include "raw_web_socket_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace vexa::proxy::testing {

namespace {

// Client frames must be masked; a fixed key keeps the bytes on the wire the same from run to run.
constexpr std::uint8_t kMask[4] = {0x12, 0x34, 0x56, 0x78};

}  // namespace

std::uint16_t RawWebSocketClient::Frame::CloseCode() const {
  if (payload.size() < 2) {
    return 0;
  }
  // The first two payload bytes are the code, big-endian: "\x03\xe8bye" gives 1000 and the reason
  // "bye".
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                    static_cast<std::uint8_t>(payload[1]));
}

std::string RawWebSocketClient::Frame::CloseReason() const {
  return payload.size() < 2 ? std::string() : payload.substr(2);
}

RawWebSocketClient::RawWebSocketClient(int port, int receive_buffer) {
  // Not inherited by the programs a test starts: a proxy started meanwhile
  // would count the socket among its open files.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && receive_buffer > 0) {
    // Set before connect, since the TCP window scale is settled while the connection is set up.
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // No destructor runs for an object whose constructor throws.
    Abort();
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
}

RawWebSocketClient::~RawWebSocketClient() { Abort(); }

// Setting fd_ to -1 makes later calls, the destructor's included, do nothing.
void RawWebSocketClient::Abort() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

void RawWebSocketClient::Reset() {
  if (fd_ >= 0) {
    const linger reset{1, 0};
    // Linger on with a zero timeout makes the close send a reset instead of an orderly end,
    // dropping unsent data.
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  Abort();
}

void RawWebSocketClient::HalfClose() {
  if (fd_ >= 0) {
    // Only the sending side ends: the server sees end of input while this client can still read
    // its replies.
    shutdown(fd_, SHUT_WR);
  }
}

int RawWebSocketClient::LocalPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

std::size_t RawWebSocketClient::UnreadBytes() const {
  int queued = 0;
  if (fd_ < 0 || ioctl(fd_, FIONREAD, &queued) != 0) {
    queued = 0;
  }
  return received_.size() + static_cast<std::size_t>(queued);
}

bool RawWebSocketClient::HasInput(std::chrono::milliseconds wait) {
  // Buffered bytes count first, since poll cannot see data already taken off the socket.
  if (!received_.empty()) {
    return true;
  }
  pollfd item{fd_, POLLIN, 0};
  return fd_ >= 0 && poll(&item, 1, static_cast<int>(wait.count())) > 0;
}

void RawWebSocketClient::SendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process; after such an error the rest is dropped.
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

int RawWebSocketClient::Upgrade(const std::vector<std::string>& headers) {
  SendUpgradeRequest(headers);
  return ReadUpgradeResponse();
}

void RawWebSocketClient::SendUpgradeRequest(const std::vector<std::string>& headers) {
  std::string request =
      "GET / HTTP/1.1\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n";
  for (const auto& header : headers) {
    request += header + "\r\n";
  }
  request += "\r\n";
  SendAll(request);
}

int RawWebSocketClient::ReadUpgradeResponse() {
  const vexa::test::Deadline deadline(std::chrono::seconds(10));
  std::size_t end;
  // Each Fill asks for one byte more than is held, so it returns after any new data and the search
  // for the blank line runs again.
  while ((end = received_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(received_.size() + 1, deadline)) {
      return 0;
    }
  }
  const std::string head = received_.substr(0, end);
  // Anything after the blank line stays in received_ as the start of the first frame.
  received_.erase(0, end + 4);
  // "HTTP/1.1 101 Switching Protocols"
  return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
}

void RawWebSocketClient::SendFrame(std::uint8_t opcode, std::string_view payload,
                                   std::optional<std::uint64_t> announced_length) {
  SendAll(Frame::Encode(opcode, payload, announced_length));
}

std::string RawWebSocketClient::Frame::Encode(std::uint8_t opcode, std::string_view payload,
                                              std::optional<std::uint64_t> announced_length) {
  // announced_length lets the header claim a length other than that of the payload actually sent.
  const std::uint64_t length = announced_length.value_or(payload.size());
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  if (length < 126) {
    frame.push_back(static_cast<char>(0x80 | length));
  } else if (length <= 0xFFFF) {
    // Lengths from 126 to 65535 take the marker 126 and two big-endian bytes: 300 gives 0xFE 0x01
    // 0x2C.
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(length >> 8));
    frame.push_back(static_cast<char>(length & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
  }
  frame.append(reinterpret_cast<const char*>(kMask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(static_cast<char>(payload[i] ^ kMask[i % 4]));
  }
  return frame;
}

void RawWebSocketClient::SendClose(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason);
  SendFrame(kClose, payload);
}

bool RawWebSocketClient::Fill(std::size_t count, const vexa::test::Deadline& deadline) {
  while (received_.size() < count) {
    if (fd_ < 0 || deadline.Passed()) {
      return false;
    }
    pollfd item{fd_, POLLIN, 0};
    // A poll timeout or interruption goes back to the loop, which ends once the deadline has
    // passed.
    if (poll(&item, 1, static_cast<int>(deadline.Left().count())) <= 0) {
      continue;
    }
    char buffer[65536];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    // recv returning 0 is the peer's orderly close; the bytes gathered so far stay in received_.
    if (n <= 0) {
      return false;
    }
    received_.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<RawWebSocketClient::Frame> RawWebSocketClient::ReadFrame(std::chrono::milliseconds wait) {
  const vexa::test::Deadline deadline(wait);
  if (!Fill(2, deadline)) {
    return std::nullopt;
  }
  const auto byte = [this](std::size_t i) { return static_cast<std::uint8_t>(received_[i]); };
  std::size_t header = 2;
  std::uint64_t length = byte(1) & 0x7F;
  // 126 means a two-byte length follows and 127 an eight-byte one, both big-endian; a smaller
  // value is the length itself.
  if (length == 126 || length == 127) {
    const std::size_t extra = length == 126 ? 2 : 8;
    if (!Fill(2 + extra, deadline)) {
      return std::nullopt;
    }
    length = 0;
    for (std::size_t i = 0; i < extra; ++i) {
      length = (length << 8) | byte(2 + i);
    }
    header += extra;
  }
  // Server frames are never masked.
  if (!Fill(header + length, deadline)) {
    return std::nullopt;
  }
  // Only the opcode's low four bits are kept, so the final-fragment bit is ignored and fragments
  // come back one by one.
  Frame frame{static_cast<std::uint8_t>(byte(0) & 0x0F), received_.substr(header, length)};
  // The frame leaves the buffer only when complete; after a timeout its partial bytes stay for the
  // next call.
  received_.erase(0, header + length);
  return frame;
}

std::size_t RawWebSocketClient::TakeWaiting(std::size_t most) {
  std::size_t taken = 0;
  char buffer[65536];
  while (fd_ >= 0 && taken < most) {
    // MSG_DONTWAIT takes only what is already queued; the loop ends when nothing is left or most
    // bytes are taken.
    const ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, most - taken), MSG_DONTWAIT);
    if (n <= 0) {
      break;
    }
    received_.append(buffer, static_cast<std::size_t>(n));
    taken += static_cast<std::size_t>(n);
  }
  return taken;
}

bool RawWebSocketClient::WaitForEnd(std::chrono::milliseconds wait) {
  const vexa::test::Deadline deadline(wait);
  // Reads until the peer closes, the socket is gone or time runs out, keeping everything received
  // in received_.
  while (Fill(received_.size() + 1, deadline)) {
  }
  // True when reading ended before the deadline, that is, the peer closed or the socket was
  // already closed.
  return !deadline.Passed();
}

}  // namespace vexa::proxy::testing
