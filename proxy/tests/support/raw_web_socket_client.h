#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deadline.h"

namespace vexa::proxy::testing {

// A WebSocket client written by hand over a plain socket, for what a client
// library would hide or refuse: exact upgrade headers, any close code, frames
// of any announced length, a connection dropped without a close frame.
class RawWebSocketClient {
 public:
  struct Frame {
    std::uint8_t opcode = 0;
    std::string payload;

    std::uint16_t CloseCode() const;
    std::string CloseReason() const;

    // A masked frame as a client sends it; `announced_length` overrides the
    // length in its header.
    static std::string Encode(std::uint8_t opcode, std::string_view payload,
                              std::optional<std::uint64_t> announced_length = std::nullopt);
  };

  static constexpr std::uint8_t kText = 0x1;
  static constexpr std::uint8_t kBinary = 0x2;
  static constexpr std::uint8_t kClose = 0x8;
  static constexpr std::uint8_t kPing = 0x9;
  static constexpr std::uint8_t kPong = 0xA;

  // With `receive_buffer` bytes (SO_RCVBUF, which the kernel doubles), the
  // socket no longer grows its receive buffer as the client reads: what the
  // client has yet to read waits in the server's socket instead.
  explicit RawWebSocketClient(int port, int receive_buffer = 0);
  ~RawWebSocketClient();

  RawWebSocketClient(const RawWebSocketClient&) = delete;
  RawWebSocketClient& operator=(const RawWebSocketClient&) = delete;

  // Sends an upgrade request carrying `headers` (whole "Name: value" lines)
  // besides the WebSocket ones; returns the response's status code, 0 when
  // none came.
  int Upgrade(const std::vector<std::string>& headers);
  // Upgrade in two halves, for a test that acts between them.
  void SendUpgradeRequest(const std::vector<std::string>& headers);
  int ReadUpgradeResponse();
  // Bytes as they are, such as part of an upgrade request or frames that
  // must reach the server together.
  void SendRaw(std::string_view bytes) { SendAll(bytes); }
  // True when bytes from the server are waiting to be read within `wait`.
  bool HasInput(std::chrono::milliseconds wait);
  // A masked frame; `announced_length` overrides the length in its header.
  void SendFrame(std::uint8_t opcode, std::string_view payload,
                 std::optional<std::uint64_t> announced_length = std::nullopt);
  void SendClose(std::uint16_t code, std::string_view reason = {});
  std::optional<Frame> ReadFrame(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Takes what waits in the socket, at most `most` bytes, without waiting for
  // more, as a library that reads into a buffer of its own does; the bytes
  // are kept for ReadFrame. How many it took.
  std::size_t TakeWaiting(std::size_t most);
  // True when the server ends the connection within `wait`.
  bool WaitForEnd(std::chrono::milliseconds wait = std::chrono::seconds(10));
  void Abort();
  // Drops the connection with a reset instead of an orderly end.
  void Reset();
  // Ends the client's sending side only (a TCP FIN), without a close frame;
  // it may go on reading.
  void HalfClose();
  // The client's own port of the connection.
  int LocalPort() const;
  // Bytes from the server that the client has not read yet, in its socket
  // and its own buffer.
  std::size_t UnreadBytes() const;

 private:
  bool Fill(std::size_t count, const vexa::test::Deadline& deadline);
  void SendAll(std::string_view bytes);

  int fd_ = -1;
  std::string received_;
};

}  // namespace vexa::proxy::testing
