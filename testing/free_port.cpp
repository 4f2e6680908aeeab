#include "free_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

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

// Claims `port` for this process until it ends: a lock on a file named after
// it, in a folder that every test program of the machine shares. Another
// program's claim, or an earlier one of this process, makes it fail. The
// descriptor stays open on purpose; the kernel lets go of the lock when the
// process ends, however it ends.
bool Claim(int port) {
  const char* temporary = std::getenv("TMPDIR");
  const std::string folder = std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
                             "/vexa-test-ports";
  // Every user's tests share the folder, so anyone may add a claim to it.
  if (mkdir(folder.c_str(), 01777) == 0) {
    chmod(folder.c_str(), 01777);
  }
  const std::string path = folder + "/" + std::to_string(port);
  const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Without the folder, ports are still chosen at random.
    return true;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  return true;
}

}  // namespace

int FreeTcpPort() {
  const int last = FirstEphemeralPort() - 1;
  if (last > kLowestPort) {
    std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> pick(kLowestPort, last);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (const int port = Bind(pick(generator)); port != 0 && Claim(port)) {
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
