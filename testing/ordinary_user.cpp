/*
 * Lets a test that runs as root run the code under test as kOrdinaryUser, and does nothing when
 * the effective user is not root. OrdinaryUserRefusal judges whether that works here through a
 * forked child that drops its rights. AsOrdinaryUser wraps a command in setpriv,
 * RunnableByOrdinaryUser copies a program the user cannot reach, and GiveToOrdinaryUser hands
 * files over.
 */
#include "ordinary_user.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vexa::test {

namespace {

constexpr char kSetpriv[] = "/usr/bin/setpriv";

// Whether a child process can become kOrdinaryUser and then, when `program`
// is given, run it. System calls only in the child: the test may have threads.
bool OrdinaryUserChildManages(const char* program) {
  // A failed fork (child below zero) skips the wait and counts as not managed.
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(DropRootRights() && (program == nullptr || ::access(program, X_OK) == 0) ? 0 : 1);
  }
  int status = 0;
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Give(const std::filesystem::path& path) {
  // lchown changes a symbolic link itself, not what it points to.
  if (::lchown(path.c_str(), kOrdinaryUser, kOrdinaryUser) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot give " + path.string() + " to an ordinary user");
  }
}

}  // namespace

std::string OrdinaryUserRefusal() {
  if (::geteuid() != 0) return {};
  if (::access(kSetpriv, X_OK) != 0) return std::string(kSetpriv) + " is missing (Debian's util-linux has it)";
  if (OrdinaryUserChildManages(nullptr)) return {};
  return "root may not change its user here, and file modes do not stop root";
}

bool DropRootRights() {
  if (::geteuid() != 0) return true;
  // Groups go first and the user goes last: once the user is no longer root, the group calls would
  // be refused.
  return ::syscall(SYS_setgroups, 0, nullptr) == 0 &&
         ::syscall(SYS_setresgid, kOrdinaryUser, kOrdinaryUser, kOrdinaryUser) == 0 &&
         ::syscall(SYS_setresuid, kOrdinaryUser, kOrdinaryUser, kOrdinaryUser) == 0;
}

std::vector<std::string> AsOrdinaryUser(std::vector<std::string> argv) {
  if (::geteuid() != 0) return argv;
  const std::string user = std::to_string(kOrdinaryUser);
  // As root, {"prog", "-x"} becomes setpriv with these six words, then prog and -x.
  std::vector<std::string> wrapped = {kSetpriv,         "--reuid=" + user,  "--regid=" + user,
                                      "--clear-groups", "--pdeathsig=keep", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

std::filesystem::path RunnableByOrdinaryUser(const std::filesystem::path& program, const TempFolder& spare) {
  if (::geteuid() != 0 || OrdinaryUserChildManages(program.c_str())) return program;
  namespace fs = std::filesystem;
  const fs::path copy = spare.path() / program.filename();
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  // Set to 0755 so that the ordinary user can reach the copy inside.
  fs::permissions(spare.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  return copy;
}

void GiveToOrdinaryUser(const std::filesystem::path& path) {
  if (::geteuid() != 0) return;
  Give(path);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    Give(entry.path());
  }
}

}  // namespace vexa::test
