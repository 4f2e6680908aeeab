/*
 * Runs one gtest test inside new user and mount namespaces (plus any in `more_namespaces`) by
 * running the test program again. In the original process, RunTestInside finds no marker variable,
 * so RunAgain spawns the program, filtered to the current test, with a pipe's write end and the
 * test's process id in the environment. The spawned program enters the namespaces and returns
 * true, so the caller runs its checks there. On a refusal it writes the Refusal to the pipe and
 * exits with kRefusedStatus, and the original test skips with Describe's text.
 */
#include "private_namespaces.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace device::testing {
namespace {

// Describe indexes this by Step's value, so the names must follow that enum's order.
constexpr char const* kStepNames[] = {"unshare", "setgroups", "uid_map", "gid_map", "mount / private", "mount"};

// Set in the environment of the new program of RunTestInside: the descriptor
// it reports a refusal on, and the test's own process id.
constexpr char kInsideVariable[] = "VEXA_TEST_IN_PRIVATE_NAMESPACES";
// The exit status turns into a skip only together with a complete Refusal on the pipe.
constexpr int kRefusedStatus = 77;
// Longer than any test that runs inside takes on a busy machine, and shorter
// than ctest's limit, so that a stuck one fails with its reason.
constexpr int kInsideLimitMs = 200'000;

// Returns 0 only when one write takes all of `text`. A short write, say 2 of the 4 bytes of
// "deny", returns -1 with errno EIO.
long WriteFile(char const* path, std::string_view text) {
  long const fd = ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long const written = ::syscall(SYS_write, fd, text.data(), text.size());
  int const error = errno;
  ::syscall(SYS_close, fd);
  errno = written < 0 ? error : EIO;
  return written == static_cast<long>(text.size()) ? 0 : -1;
}

// Waits up to `limit_ms` for the child to end; false when it has not.
bool AwaitExit(pid_t child, int limit_ms, int* status) {
  // A pidfd allows a bounded wait. Without one the waitpid below blocks with no limit.
  int const handle = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (handle >= 0) {
    pollfd ended{handle, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&ended, 1, limit_ms)) < 0 && errno == EINTR) {
    }
    ::close(handle);
    // On time-out the child is not reaped; the caller kills it and waits again.
    if (ready == 0) return false;
  }
  while (::waitpid(child, status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

// Maps only id 0 inside to the effective id outside: euid 1000 gives "0 1000 1\n".
PrivateNamespaces::PrivateNamespaces(int more_namespaces, std::vector<std::string> empty_folders)
    : flags_(CLONE_NEWUSER | CLONE_NEWNS | more_namespaces),
      empty_folders_(std::move(empty_folders)),
      uid_map_("0 " + std::to_string(::geteuid()) + " 1\n"),
      gid_map_("0 " + std::to_string(::getegid()) + " 1\n") {}

std::optional<PrivateNamespaces::Refusal> PrivateNamespaces::Enter() const {
  auto const refused = [](Step step, int folder = -1) { return Refusal{step, errno, folder}; };
  if (::syscall(SYS_unshare, flags_) != 0) return refused(Step::kUnshare);
  // Kernels before 3.19 have no setgroups file, and need no refusal.
  if (WriteFile("/proc/self/setgroups", "deny") != 0 && errno != ENOENT) return refused(Step::kSetGroups);
  if (WriteFile("/proc/self/uid_map", uid_map_) != 0) return refused(Step::kUidMap);
  if (WriteFile("/proc/self/gid_map", gid_map_) != 0) return refused(Step::kGidMap);
  // Making every mount private keeps the tmpfs mounts below from propagating to the parent's
  // namespace.
  if (::syscall(SYS_mount, "", "/", "", MS_REC | MS_PRIVATE, nullptr) != 0) return refused(Step::kPrivateMounts);
  for (std::size_t i = 0; i < empty_folders_.size(); ++i) {
    if (::syscall(SYS_mount, "tmpfs", empty_folders_[i].c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      // The folder's index lets Describe name the mount that failed.
      return refused(Step::kEmptyFolder, static_cast<int>(i));
    }
  }
  return std::nullopt;
}

std::string PrivateNamespaces::Describe(Refusal const& refusal) const {
  std::string step = kStepNames[static_cast<int>(refusal.step)];
  // at() throws when `folder` is out of range.
  if (refusal.step == Step::kEmptyFolder) step += " " + empty_folders_.at(static_cast<std::size_t>(refusal.folder));
  return "the machine refuses this process private namespaces (" + step + ": " + std::strerror(refusal.error) + ")";
}

bool PrivateNamespaces::RunTestInside() const {
  // The marker's absence marks the original test process, which must spawn the test rather than
  // run it.
  char const* inside = std::getenv(kInsideVariable);
  if (inside == nullptr) {
    RunAgain();
    return false;
  }
  int channel = -1;
  pid_t parent = 0;
  if (std::sscanf(inside, "%d:%d", &channel, &parent) != 2) {
    std::fprintf(stderr, "%s is not \"<descriptor>:<process>\": %s\n", kInsideVariable, inside);
    ::_exit(EXIT_FAILURE);
  }
  ::fcntl(channel, F_SETFD, FD_CLOEXEC);
  if (auto const refusal = Enter()) {
    // Sends the raw bytes of the Refusal. The parent uses them only when a read returns all of
    // them.
    [[maybe_unused]] auto told = ::write(channel, &*refusal, sizeof *refusal);
    ::_exit(kRefusedStatus);
  }
  ::close(channel);
  // Set after the namespaces, whose new credentials could clear it; a test
  // process that ended before is our parent no longer.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(EXIT_FAILURE);
  return true;
}

void PrivateNamespaces::RunAgain() const {
  auto const* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // The filter runs only the current test in the new program.
  std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  // The read end is the test's alone; the new program inherits the write end.
  int channel[2];
  ASSERT_EQ(::pipe2(channel, 0), 0) << std::strerror(errno);
  ::fcntl(channel[0], F_SETFD, FD_CLOEXEC);
  std::string marker =
      std::string(kInsideVariable) + "=" + std::to_string(channel[1]) + ":" + std::to_string(::getpid());
  std::vector<char*> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) environment.push_back(*variable);
  environment.push_back(marker.data());
  environment.push_back(nullptr);
  char program[] = "/proc/self/exe";
  char* arguments[] = {program, filter.data(), nullptr};
  // Flushing keeps the test's buffered output ahead of the child's.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t child = 0;
  int const spawned = ::posix_spawn(&child, program, nullptr, nullptr, arguments, environment.data());
  ::close(channel[1]);
  if (spawned != 0) ::close(channel[0]);
  ASSERT_EQ(spawned, 0) << std::strerror(spawned);
  int status = 0;
  bool const ended = AwaitExit(child, kInsideLimitMs, &status);
  if (!ended) {
    ::kill(child, SIGKILL);
    // `ended` stays false, so the assertion below reports the time-out after the killed child is
    // reaped.
    AwaitExit(child, kInsideLimitMs, &status);
  }
  Refusal refusal{};
  ssize_t told;
  // A child that ended without a refusal leaves `told` at 0.
  while ((told = ::read(channel[0], &refusal, sizeof refusal)) < 0 && errno == EINTR) {
  }
  ::close(channel[0]);
  ASSERT_TRUE(ended) << "the test's program in its namespaces did not end within " << kInsideLimitMs / 1000 << " s";
  ASSERT_TRUE(WIFEXITED(status)) << "the test's program in its namespaces ended by signal " << WTERMSIG(status);
  int const exit_status = WEXITSTATUS(status);
  // Exit 77 without a full Refusal is not skipped and fails the check below.
  if (exit_status == kRefusedStatus && told == sizeof refusal) GTEST_SKIP() << Describe(refusal);
  EXPECT_EQ(exit_status, 0) << "the checks in the namespaces failed (see above)";
}

}  // namespace device::testing
