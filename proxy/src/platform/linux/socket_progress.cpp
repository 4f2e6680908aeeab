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
  const auto told = [length](std::size_t offset, std::size_t size) { return length >= offset + size; };
  if (!told(offsetof(tcp_info, tcpi_bytes_received), sizeof info.tcpi_bytes_received)) {
    return std::nullopt;
  }
  // Where the kernel does not count what waits unsent, segments in flight
  // are all that shows.
  const bool unsent_told = told(offsetof(tcp_info, tcpi_notsent_bytes), sizeof info.tcpi_notsent_bytes);
  const bool window_told = told(offsetof(tcp_info, tcpi_snd_wnd), sizeof info.tcpi_snd_wnd);
  return SocketProgress{.at = std::chrono::steady_clock::now(),
                        .bytes_received = info.tcpi_bytes_received,
                        .bytes_acknowledged = info.tcpi_bytes_acked,
                        .bytes_waiting = info.tcpi_unacked != 0 || (unsent_told && info.tcpi_notsent_bytes != 0),
                        .peer_window_closed = window_told && info.tcpi_snd_wnd == 0};
}

}  // namespace vexa::proxy::platform
