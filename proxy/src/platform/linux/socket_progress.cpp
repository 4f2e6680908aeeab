#include "platform/linux/socket_progress.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

// The kernel's own tcp_info: the C library's copy stops before the byte
// counts. This file must not include <netinet/tcp.h>, whose struct of the
// same name would clash with it.
#include <linux/tcp.h>

namespace vexa::proxy::platform {

std::optional<SocketProgress> ReadSocketProgress(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return std::nullopt;
  }
  // An older kernel fills less of the struct and says how much.
  if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  const bool window_told = length >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd;
  return SocketProgress{.bytes_received = info.tcpi_bytes_received,
                        .bytes_acknowledged = info.tcpi_bytes_acked,
                        .peer_window_closed = window_told && info.tcpi_snd_wnd == 0};
}

bool PeerProgramActed(const SocketProgress& before, const SocketProgress& after) {
  return after.bytes_received != before.bytes_received || PeerProgramTook(before, after);
}

bool PeerProgramTook(const SocketProgress& before, const SocketProgress& after) {
  // A closed window leaves nothing in flight, so any acknowledgement since
  // needed room that the program made, and so does a window that opened.
  return before.peer_window_closed &&
         (after.bytes_acknowledged != before.bytes_acknowledged || !after.peer_window_closed);
}

}  // namespace vexa::proxy::platform
