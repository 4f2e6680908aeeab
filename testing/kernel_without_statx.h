#pragma once

#include <string>

namespace vexa::test {

// Makes the calling process, every thread of it and every program it runs
// from then on, answer as a kernel before Linux 4.11 does, which has no statx
// system call: it fails with ENOSYS, and the C library answers statx from
// fstatat, without a mount id. For good: meant for a test's own program (see
// PrivateNamespaces::RunTestInside). Empty, or why it cannot, for a skip.
std::string BecomeAKernelWithoutStatx();

}  // namespace vexa::test
