#pragma once

#include <cstdint>
#include <optional>

namespace vexa::proxy::platform {

// What the kernel knows of a TCP connection's traffic, for telling whether
// the peer's program did anything between two readings, whole WebSocket
// frames or not.
struct SocketProgress {
  // Bytes that arrived from the peer so far; it only grows.
  std::uint64_t bytes_received = 0;
  // Bytes written to the socket that the peer's kernel acknowledged so far;
  // it only grows.
  std::uint64_t bytes_acknowledged = 0;
  // The peer's kernel advertises no room: its receive buffer is full. Never
  // set when the kernel does not tell the peer's window.
  bool peer_window_closed = false;
};

// The progress of the TCP connection `fd`; nothing when the kernel does not
// tell it (not a TCP socket, or a kernel without these counts).
std::optional<SocketProgress> ReadSocketProgress(int fd);

// Whether what happened between two readings shows the peer's program at
// work: bytes it sent arrived, or it took some of what was sent to it.
bool PeerProgramActed(const SocketProgress& before, const SocketProgress& after);

// Whether the peer's program took some of what was sent to it between two
// readings: it read from a receive buffer that was full. The peer's kernel
// acknowledges bytes and advertises room on its own while its buffer has
// room, so an acknowledgement then says nothing of the program; once the
// buffer is full, the kernel opens its window again only as the program reads.
bool PeerProgramTook(const SocketProgress& before, const SocketProgress& after);

}  // namespace vexa::proxy::platform
