#include "server_end.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace vexa::proxy::testing {

namespace {

// The port of an address of /proc/net/tcp ("0100007F:2382").
int PortOf(const std::string& address) {
  const auto colon = address.find(':');
  return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1), nullptr, 16);
}

// The inodes of the sockets of that connection's server end; 0 for an end
// that no file holds.
std::set<std::string> ServerEndInodes(pid_t pid, int server_port, int client_port) {
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::set<std::string> inodes;
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    // sl, local and remote address, state, queues, timer, retransmits, uid,
    // time-out, inode.
    std::istringstream fields(line);
    std::string slot, local, remote, skipped, inode;
    fields >> slot >> local >> remote;
    for (int field = 3; field < 9; ++field) {
      fields >> skipped;
    }
    fields >> inode;
    if (PortOf(local) == server_port && PortOf(remote) == client_port && inode != "0") {
      inodes.insert(inode);
    }
  }
  return inodes;
}

}  // namespace

bool HoldsServerEnd(pid_t pid, int server_port, int client_port) {
  const std::set<std::string> inodes = ServerEndInodes(pid, server_port, client_port);
  if (inodes.empty()) {
    return false;
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) {
      return true;
    }
  }
  return false;
}

}  // namespace vexa::proxy::testing
