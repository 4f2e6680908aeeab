// The proxy's look for the device service in /proc, on a process table
// written here. Two kinds of input:
//  - processes described by the input: the command name in stat (any bytes,
//    parentheses and line breaks included) and the state letter after it,
//    the "Uid:" line of status among other lines, the executable's path
//    (perhaps marked deleted) or, without one, the command line; then, from
//    bytes after the description, which of the files are gone (the process
//    ended) and which cannot be read. A process is the service when it is
//    alive (not Z, X or x), runs with the probing user's real uid and its
//    executable, or else its command line's first word, names the service,
//    letter case aside. The answer is "running" exactly when some process is
//    the service; otherwise "cannot tell" exactly when a process has a file
//    that cannot be read, nothing read of it rules it out, and its folder is
//    the probing user's; otherwise "not running";
//  - the files' texts as given: no process whose executable and command
//    line name something else is ever taken for the service, nor leaves the
//    answer open.

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "fuzz_input.h"
#include "platform/linux/proc_service_probe.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using vexa::proxy::platform::ProcServiceProbe;
using vexa::proxy::platform::ServiceProbeAnswer;
using State = ServiceProbeAnswer::State;

constexpr char kService[] = "VexaTovrenService";

// Above the kernel's largest pid, so never the fuzzer's own.
std::string Pid(std::size_t index) { return std::to_string(4194305 + index); }

std::string Without(std::string text, const std::string& dropped) {
  std::erase_if(text, [&](char c) { return dropped.find(c) != std::string::npos; });
  return text;
}

// A name without '/' or NUL, sometimes the service's in some letter case.
std::string Name(vexa::fuzz::FuzzInput& input) {
  const std::uint8_t pick = input.Byte();
  std::string name;
  if (pick % 3 == 0) {
    name = kService;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (input.Byte() & 1) name[i] = static_cast<char>(name[i] ^ 0x20);
    }
    if (pick & 0x80) name += input.Text(2);
  } else {
    name = input.Text(24);
  }
  name = Without(name, std::string("/\0", 2));
  return name.empty() ? "x" : name;
}

bool NamesService(const std::string& name) { return strcasecmp(name.c_str(), kService) == 0; }

// How one of a process's files is left: as written, gone, or unreadable (a
// folder in its place, which opens but cannot be read).
enum class Kept { kWritten, kGone, kUnreadable };

Kept HowKept(std::uint8_t bits) {
  switch (bits & 3) {
    case 2:
      return Kept::kGone;
    case 3:
      return Kept::kUnreadable;
    default:
      return Kept::kWritten;
  }
}

void Keep(const vexa::test::TempFolder& proc, const std::string& pid, const char* file, Kept kept) {
  const fs::path path = proc.path() / pid / file;
  if (kept == Kept::kWritten) return;
  fs::remove(path);
  if (kept == Kept::kUnreadable) fs::create_directory(path);
}

// What a described process's files say, each read on its own.
struct ProcessFacts {
  bool alive = false;
  bool of_user = false;
  bool named = false;
  bool name_from_command_line = false;
};

// Writes one described process.
ProcessFacts DescribedProcess(const vexa::test::TempFolder& proc, const std::string& pid, uid_t user,
                              vexa::fuzz::FuzzInput& input) {
  ProcessFacts process;
  const std::string comm = input.Text(20);
  const char states[] = "RSDZXxtTI";
  const char state = states[input.Byte() % 9];
  proc.Write(pid + "/stat", pid + " (" + comm + ") " + state + " 1 " + pid + " 0 0 -1 4194560\n");
  process.alive = state != 'Z' && state != 'X' && state != 'x';

  const uid_t real = (input.Byte() & 1) ? user : input.U32();
  std::string status = "Name:\t" + Without(input.Text(15), "\n") + "\nUmask:\t0022\nState:\tS (sleeping)\n";
  status += "Uid:\t" + std::to_string(real) + "\t" + std::to_string(input.U32()) + "\t0\t0\nGid:\t0\t0\t0\t0\n";
  proc.Write(pid + "/status", status);
  process.of_user = real == user;

  const std::uint8_t how = input.Byte();
  const std::string folder = "/" + Without(input.Text(8), std::string("\0", 1)) + "/";
  const std::string name = Name(input);
  std::string named;
  if (how & 1) {
    // The kernel marks the path of an executable replaced while it runs.
    const std::string target = folder + name + ((how & 2) ? " (deleted)" : "");
    fs::create_symlink(target, proc.path() / pid / "exe");
    constexpr std::string_view kDeleted = " (deleted)";
    named = (how & 2) || !name.ends_with(kDeleted) ? name : name.substr(0, name.size() - kDeleted.size());
  } else {
    // Without a readable executable the command line's first word counts.
    std::string command_line = ((how & 2) ? folder : std::string()) + name;
    command_line += std::string(1, '\0') + input.Text(12) + std::string(1, '\0');
    proc.Write(pid + "/cmdline", command_line);
    named = name;
    process.name_from_command_line = true;
  }
  process.named = NamesService(named);
  return process;
}

// Leaves the process's files as the byte says; the answer its files give.
State KeepFiles(const vexa::test::TempFolder& proc, const std::string& pid, const ProcessFacts& process,
                bool folder_users, std::uint8_t bits) {
  const Kept stat = HowKept(bits);
  const Kept status = HowKept(bits >> 2);
  const Kept command_line = process.name_from_command_line ? HowKept(bits >> 4) : Kept::kWritten;
  Keep(proc, pid, "stat", stat);
  Keep(proc, pid, "status", status);
  Keep(proc, pid, "cmdline", command_line);
  const bool ruled_out = stat == Kept::kGone || status == Kept::kGone || command_line == Kept::kGone ||
                         (stat == Kept::kWritten && !process.alive) ||
                         (status == Kept::kWritten && !process.of_user) ||
                         (command_line == Kept::kWritten && !process.named);
  const bool unread =
      stat == Kept::kUnreadable || status == Kept::kUnreadable || command_line == Kept::kUnreadable;
  if (ruled_out || (unread && !folder_users)) return State::kNotRunning;
  return unread ? State::kCannotTell : State::kRunning;
}

void Described(const vexa::test::TempFolder& proc, uid_t user, vexa::fuzz::FuzzInput& input) {
  std::vector<ProcessFacts> processes(1 + input.Byte() % 3);
  for (std::size_t i = 0; i < processes.size(); ++i) {
    processes[i] = DescribedProcess(proc, Pid(i), user, input);
  }
  const bool folder_users = user == ::geteuid();
  std::vector<State> states;
  for (std::size_t i = 0; i < processes.size(); ++i) {
    states.push_back(KeepFiles(proc, Pid(i), processes[i], folder_users, input.Byte()));
  }
  const auto any = [&](State state) { return std::find(states.begin(), states.end(), state) != states.end(); };
  const State expected = any(State::kRunning)      ? State::kRunning
                         : any(State::kCannotTell) ? State::kCannotTell
                                                   : State::kNotRunning;
  const ServiceProbeAnswer answer = ProcServiceProbe(proc.path().string(), user).IsTovrenServiceRunning();
  FUZZ_CHECK(answer.state == expected);
  FUZZ_CHECK(answer.reason.empty() == (expected != State::kCannotTell));
}

void AsGiven(const vexa::test::TempFolder& proc, uid_t user, vexa::fuzz::FuzzInput& input) {
  const std::string pid = Pid(0);
  std::string name = Name(input);
  if (NamesService(name)) name += "d";
  const auto files = vexa::fuzz::SplitInput(input.Rest(), "\n@@\n", 3);
  proc.Write(pid + "/stat", files[0]);
  proc.Write(pid + "/status", files[1]);
  proc.Write(pid + "/cmdline", name + std::string(1, '\0') + files[2]);
  const ServiceProbeAnswer answer = ProcServiceProbe(proc.path().string(), user).IsTovrenServiceRunning();
  FUZZ_CHECK(answer == ServiceProbeAnswer::NotRunning());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vexa::test::TempFolder proc;
  proc.Clear();
  vexa::fuzz::FuzzInput input(data, size);
  const std::uint8_t kind = input.Byte();
  // The processes are described relative to the probing user, who owns the
  // folders of the table or not.
  const uid_t user = (kind & 2) ? ::geteuid() + 1 : ::geteuid();
  if (kind & 1) {
    Described(proc, user, input);
  } else {
    AsGiven(proc, user, input);
  }
  return 0;
}
