#include "private_namespaces.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "child_process.h"
#include "deadline.h"

namespace vexa::test {
namespace {

constexpr char const* kStepNames[] = {"unshare", "setgroups", "uid_map", "gid_map", "mount / private", "mount"};

// Set in the environment of the new program of RunTestInside.
constexpr char kInsideVariable[] = "VEXA_TEST_IN_PRIVATE_NAMESPACES";
// How the new program tells a refusal: this line, with what was refused, and
// its exit status.
constexpr char kRefusedLine[] = "VEXA_TEST_IN_PRIVATE_NAMESPACES refused: ";
constexpr int kRefusedStatus = 77;
// Longer than any test that runs inside takes on a busy machine, and shorter
// than ctest's limit, so that a stuck one fails with its reason.
constexpr std::chrono::seconds kInsideLimit{200};

// Passes the new program's output on to the test's own as it comes, so that
// what a program that hangs printed is seen as well.
void PassOn(std::string const& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

long WriteWithSystemCalls(char const* path, std::string_view text, int flags) {
  long const fd = ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC | flags, 0644);
  if (fd < 0) return -1;
  long const written = ::syscall(SYS_write, fd, text.data(), text.size());
  int const error = errno;
  ::syscall(SYS_close, fd);
  errno = written < 0 ? error : EIO;
  return written == static_cast<long>(text.size()) ? 0 : -1;
}

PrivateNamespaces::PrivateNamespaces(int more_namespaces, std::vector<std::string> empty_folders)
    : flags_(CLONE_NEWUSER | CLONE_NEWNS | more_namespaces),
      empty_folders_(std::move(empty_folders)),
      uid_map_("0 " + std::to_string(::geteuid()) + " 1\n"),
      gid_map_("0 " + std::to_string(::getegid()) + " 1\n") {}

std::optional<PrivateNamespaces::Refusal> PrivateNamespaces::Enter() const {
  auto const refused = [](Step step, int folder = -1) { return Refusal{step, errno, folder}; };
  if (::syscall(SYS_unshare, flags_) != 0) return refused(Step::kUnshare);
  // Kernels before 3.19 have no setgroups file, and need no refusal.
  if (WriteWithSystemCalls("/proc/self/setgroups", "deny") != 0 && errno != ENOENT) return refused(Step::kSetGroups);
  if (WriteWithSystemCalls("/proc/self/uid_map", uid_map_) != 0) return refused(Step::kUidMap);
  if (WriteWithSystemCalls("/proc/self/gid_map", gid_map_) != 0) return refused(Step::kGidMap);
  if (::syscall(SYS_mount, "", "/", "", MS_REC | MS_PRIVATE, nullptr) != 0) return refused(Step::kPrivateMounts);
  for (std::size_t i = 0; i < empty_folders_.size(); ++i) {
    if (::syscall(SYS_mount, "tmpfs", empty_folders_[i].c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      return refused(Step::kEmptyFolder, static_cast<int>(i));
    }
  }
  return std::nullopt;
}

std::string PrivateNamespaces::Describe(Refusal const& refusal) const {
  std::string step = kStepNames[static_cast<int>(refusal.step)];
  if (refusal.step == Step::kEmptyFolder) step += " " + empty_folders_.at(static_cast<std::size_t>(refusal.folder));
  return "the machine refuses this process private namespaces (" + step + ": " + std::strerror(refusal.error) + ")";
}

bool PrivateNamespaces::RunTestInside() const {
  if (std::getenv(kInsideVariable) == nullptr) {
    RunAgain();
    return false;
  }
  if (auto const refusal = Enter()) {
    std::printf("%s%s\n", kRefusedLine, Describe(*refusal).c_str());
    std::fflush(stdout);
    ::_exit(kRefusedStatus);
  }
  return true;
}

void PrivateNamespaces::RunAgain() const {
  auto const* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string const filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  vexa::test::ChildProcess program({"/proc/self/exe", filter}, {{kInsideVariable, "1"}}, /*with_stderr=*/true);
  vexa::test::Deadline const deadline(kInsideLimit);
  std::optional<std::string> refusal;
  while (auto const line = program.ReadLine(deadline.Left())) {
    if (line->starts_with(kRefusedLine)) {
      refusal = line->substr(std::strlen(kRefusedLine));
    } else {
      PassOn(*line + "\n");
    }
  }
  if (auto const rest = program.ReadToEnd(std::chrono::milliseconds::zero())) PassOn(*rest);
  auto const status = program.Wait(deadline.Left());
  ASSERT_TRUE(status) << "the test's program in its namespaces did not end within " << kInsideLimit.count() << " s";
  if (*status == kRefusedStatus && refusal) GTEST_SKIP() << *refusal;
  EXPECT_EQ(*status, 0) << "the test's program in its namespaces failed (its output is above; "
                           "128 + a signal's number is a death by that signal)";
}

}  // namespace vexa::test
