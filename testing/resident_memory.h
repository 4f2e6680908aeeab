#pragma once

#include <sys/types.h>

#include <string>

namespace vexa::test {

// A figure of /proc/PID/status in KiB, such as "VmRSS" (the process's
// resident memory now) or "VmHWM" (its high-water mark); 0 when the kernel
// gives none, as for a process that ended.
long StatusKiB(pid_t pid, const std::string& field);

// The process's resident memory now, in KiB.
long ResidentKiB(pid_t pid);

}  // namespace vexa::test
