#pragma once

#include <cstdint>
#include <optional>

namespace vexa::proxy::platform {

// What the kernel knows of a TCP connection's traffic, for telling whether
// anything moved between two readings, whole WebSocket frames or not.
struct SocketProgress {
  // Bytes that arrived from the peer so far; it only grows.
  std::uint64_t bytes_received = 0;
  // Bytes written to the socket that the peer's end has not acknowledged
  // yet. It falls as the peer reads and so opens its receive window.
  std::uint64_t bytes_unacknowledged = 0;
};

// The progress of the TCP connection `fd`; nothing when the kernel does not
// tell it (not a TCP socket, or a kernel without these counts).
std::optional<SocketProgress> ReadSocketProgress(int fd);

}  // namespace vexa::proxy::platform
