/*
 * Reads named KiB figures from a process's /proc status file.
 */
#include "resident_memory.h"

#include <fstream>

namespace vexa::test {

long StatusKiB(pid_t pid, const std::string& field) {
  // Lines such as "VmRSS:     1234 kB".
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = field + ":";
  for (std::string line; std::getline(status, line);) {
    // A starts-with test; stol skips the spaces after the colon and stops at the unit.
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return 0;
}

long ResidentKiB(pid_t pid) { return StatusKiB(pid, "VmRSS"); }

}  // namespace vexa::test
