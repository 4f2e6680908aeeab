/*
 * Measures how far resident memory peaks above its level at construction.
 */
#include "peak_memory.h"

#include <unistd.h>

#include <fstream>

#include "resident_memory.h"

namespace vexa::test {

// Writing 5 to clear_refs resets VmHWM; the baseline is read just before.
PeakMemory::PeakMemory() : start_kib_(ResidentKiB(::getpid())) { std::ofstream("/proc/self/clear_refs") << "5"; }

long PeakMemory::RiseKiB() const { return StatusKiB(::getpid(), "VmHWM") - start_kib_; }

}  // namespace vexa::test
