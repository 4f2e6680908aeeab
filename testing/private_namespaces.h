#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::test {

// Namespaces of a test's own: a user namespace whose root is the caller, a
// mount namespace whose mounts no longer reach the machine's, with an empty
// tmpfs over each folder given, and the further namespaces asked for (such as
// CLONE_NEWNET). Nothing on the machine changes; they end with the process.
//
// Some machines refuse a step: unshare itself, or a later one (the setgroups,
// uid_map or gid_map write, a mount) where unshare is allowed. The test then
// skips, naming the step and the error. The kernel lets only a process with a
// single thread enter a new user namespace, so a test enters them in a forked
// child that runs a program (Enter) or in a new program of the test's own
// (RunTestInside).
class PrivateNamespaces {
 public:
  enum class Step { kUnshare, kSetGroups, kUidMap, kGidMap, kPrivateMounts, kEmptyFolder };
  struct Refusal {
    Step step;
    int error;
    // Which of the empty folders, for kEmptyFolder.
    int folder;
  };

  // `more_namespaces`: clone flags of the namespaces besides the user and
  // mount ones.
  PrivateNamespaces(int more_namespaces, std::vector<std::string> empty_folders);

  // Enters them, with system calls made straight to the kernel and nothing
  // allocated: the forked child of a process with threads may call it, and so
  // may a process in which the testbed's library stands in for the C
  // library's file functions.
  std::optional<Refusal> Enter() const;

  // The step refused and why, for a skip.
  std::string Describe(Refusal const& refusal) const;

  // For a test whose process must be in the namespaces before any thread
  // starts (a sanitizer's fork starts one in the child): runs the current test
  // again in a new program that enters them first. True in that program;
  // false in the test's own process, once the new program's checks have
  // become this test's, or the test skipped for a refusal. The new program
  // dies with the test's own.
  bool RunTestInside() const;

 private:
  void RunAgain() const;

  int flags_;
  std::vector<std::string> empty_folders_;
  std::string uid_map_;
  std::string gid_map_;
};

// Writes `text` to the file at `path`, opened with `flags` besides O_WRONLY
// (a file it creates is 0644): 0, or -1 with errno set. System calls only, so
// that a child forked from a process with threads may call it, and so may a
// process in which the testbed's library stands in for the C library's file
// functions and may hold locks that no thread of the child will release.
long WriteWithSystemCalls(char const* path, std::string_view text, int flags = 0);

}  // namespace vexa::test
