#include "peak_memory.h"

#include <fstream>
#include <string>

namespace vexa::test {

namespace {

// The kernel's figures for this process, in KiB: lines such as
// "VmRSS:     1234 kB" of /proc/self/status.
long StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = field + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return 0;
}

}  // namespace

PeakMemory::PeakMemory() : start_kib_(StatusKiB("VmRSS")) { std::ofstream("/proc/self/clear_refs") << "5"; }

long PeakMemory::RiseKiB() const { return StatusKiB("VmHWM") - start_kib_; }

}  // namespace vexa::test
