#include "stand_in_accounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "child_process.h"

namespace vexa::test {

namespace {

constexpr char kUnshare[] = "/usr/bin/unshare";
constexpr char kSwitch[] = "/etc/nsswitch.conf";
// Mounts the first three arguments over the accounts' files and the name
// service switch (where the machine has one), then runs the rest.
constexpr char kStandIn[] =
    "/usr/bin/mount --bind \"$1\" /etc/passwd && /usr/bin/mount --bind \"$2\" /etc/group && "
    "{ [ ! -e /etc/nsswitch.conf ] || /usr/bin/mount --bind \"$3\" /etc/nsswitch.conf; } && shift 3 && "
    "exec \"$@\"";
// Ample for a shell that mounts two files, on a busy machine.
constexpr std::chrono::seconds kTryWait{30};

std::string Written(const TempFolder& folder, const char* name, const std::string& lines) {
  const std::string path = folder.Write(name, lines);
  // Read through /etc by every user, as the machine's own are.
  namespace fs = std::filesystem;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  return path;
}

// The machine's name service switch with the files alone for users and
// groups.
std::string FilesAlone() {
  std::ifstream machine(kSwitch);
  std::string lines = "passwd: files\ngroup: files\n";
  for (std::string line; std::getline(machine, line);) {
    if (!line.starts_with("passwd:") && !line.starts_with("group:")) lines += line + "\n";
  }
  return lines;
}

}  // namespace

StandInAccounts::StandInAccounts(const std::string& passwd, const std::string& group)
    : passwd_(Written(folder_, "passwd", passwd)),
      group_(Written(folder_, "group", group)),
      switch_(Written(folder_, "nsswitch.conf", FilesAlone())) {}

std::string StandInAccounts::Refusal() {
  if (::geteuid() != 0) return "only root can give a program accounts of a test's own";
  const StandInAccounts none("", "");
  try {
    if (RunToEnd(none.Wrap({"/bin/true"}), {}, kTryWait).status == 0) return {};
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "the machine refuses a mount namespace or a bind mount";
}

int StandInAccounts::Enter() const {
  if (::syscall(SYS_unshare, CLONE_NEWNS) != 0 ||
      ::syscall(SYS_mount, "", "/", "", MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::syscall(SYS_mount, passwd_.c_str(), "/etc/passwd", "", MS_BIND, nullptr) != 0 ||
      ::syscall(SYS_mount, group_.c_str(), "/etc/group", "", MS_BIND, nullptr) != 0) {
    return -1;
  }
  if (::syscall(SYS_mount, switch_.c_str(), kSwitch, "", MS_BIND, nullptr) != 0 && errno != ENOENT) return -1;
  return 0;
}

std::vector<std::string> StandInAccounts::Wrap(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {kUnshare, "--mount", "--propagation", "private", "--", "/bin/sh", "-c", kStandIn,
                             "stand-in-accounts", passwd_, group_, switch_});
  return argv;
}

}  // namespace vexa::test
