#include "platform/linux/socket_progress.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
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
  int unacknowledged = 0;
  if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) {
    return std::nullopt;
  }
  return SocketProgress{.bytes_received = info.tcpi_bytes_received,
                        .bytes_unacknowledged = static_cast<std::uint64_t>(unacknowledged)};
}

}  // namespace vexa::proxy::platform
