#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vexa::proxy::platform {

// What the kernel knows of a TCP connection's traffic at one moment, for
// telling whether the peer's program did anything between two readings,
// whole WebSocket frames or not.
struct SocketProgress {
  // When the kernel told it.
  std::chrono::steady_clock::time_point at;
  // Bytes that arrived from the peer so far; it only grows.
  std::uint64_t bytes_received = 0;
  // Bytes written to the socket that the peer's kernel acknowledged so far;
  // it only grows.
  std::uint64_t bytes_acknowledged = 0;
  // Some bytes written to the socket wait for the peer's kernel: sent and
  // not yet acknowledged, or not yet sent.
  bool bytes_waiting = false;
  // The peer's kernel advertises no room: its receive buffer is full. Never
  // set when the kernel does not tell the peer's window.
  bool peer_window_closed = false;
};

// The progress of the TCP connection `fd`; nothing when the kernel does not
// tell it (not a TCP socket, or a kernel without these counts).
std::optional<SocketProgress> ReadSocketProgress(int fd);

}  // namespace vexa::proxy::platform
