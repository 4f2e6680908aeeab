#pragma once

#include <string>

namespace vexa::test {

// Makes the kernel answer the system call `number` of the calling process
// with `error`, through a seccomp filter: for every thread of it and every
// program it runs from then on, whatever user they become, for good. Meant
// for a test's own program (see PrivateNamespaces::RunTestInside) or one
// that runs another. Empty, or why it cannot, for a skip.
std::string FailSystemCall(long number, int error);

// Makes the calling process answer as a kernel before Linux 4.11 does, which
// has no statx system call: it fails with ENOSYS, and the C library answers
// statx from fstatat, without a mount id. As FailSystemCall.
std::string BecomeAKernelWithoutStatx();

// Makes the calling process answer as a kernel built without file handles
// does: name_to_handle_at fails with ENOSYS, on every file system. As
// FailSystemCall.
std::string BecomeAKernelWithoutFileHandles();

}  // namespace vexa::test
