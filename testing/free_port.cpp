#include "free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace vexa::test {

namespace {

constexpr int kLowestPort = 10000;
constexpr int kAttempts = 200;

// The first port the kernel may hand out to a connection or to a bind of port 0.
int FirstEphemeralPort() {
  int first = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first;
  return first > 0 ? first : 32768;
}

// Binds `port` on loopback (0: any) and returns the port bound, or 0.
int Bind(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return 0;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

}  // namespace

int FreeTcpPort() {
  const int last = FirstEphemeralPort() - 1;
  if (last > kLowestPort) {
    std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> pick(kLowestPort, last);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (const int port = Bind(pick(generator)); port != 0) {
        return port;
      }
    }
  }
  // A machine whose ephemeral range leaves nothing below it.
  if (const int port = Bind(0); port != 0) {
    return port;
  }
  throw std::runtime_error("no free port");
}

}  // namespace vexa::test
