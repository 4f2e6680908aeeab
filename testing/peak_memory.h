#pragma once

namespace vexa::test {

// How far this process's resident memory rises above its level at the start
// of the measurement: the kernel's high-water mark (VmHWM of
// /proc/self/status) is reset to the current level when it is made.
class PeakMemory {
 public:
  PeakMemory();

  long RiseKiB() const;

 private:
  long start_kib_;
};

}  // namespace vexa::test
