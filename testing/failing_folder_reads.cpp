// Runs a program in which every read of a folder's entries fails with EIO, as
// on a failing disk: `vexa_failing_folder_reads <program> [argument...]`.
//
// A seccomp filter makes the kernel answer getdents64, the one system call
// that lists a folder, with the error; opening the folder, and everything
// else, still works. The filter holds for the program and every program it
// runs, whatever user they become.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "failing_system_call.h"

namespace {

// Its own failures, as env(1) tells its own.
constexpr int kCannotRun = 125;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <program> [argument...]\n", argv[0]);
    return kCannotRun;
  }
  if (const std::string refusal = vexa::test::FailSystemCall(SYS_getdents64, EIO); !refusal.empty()) {
    std::fprintf(stderr, "%s: cannot install the filter: %s\n", argv[0], refusal.c_str());
    return kCannotRun;
  }
  ::execv(argv[1], argv + 1);
  std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[1], std::strerror(errno));
  return kCannotRun;
}
