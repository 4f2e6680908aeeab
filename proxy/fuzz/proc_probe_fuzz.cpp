// The proxy's look for the device service in /proc, on a process table
// written here. Two kinds of input:
//  - processes described by the input: the command name in stat (any bytes,
//    parentheses and line breaks included) and the state letter after it,
//    the "Uid:" line of status among other lines, the executable's path
//    (perhaps marked deleted) or, without one, the command line. The service
//    is found exactly when some process is alive (not Z, X or x), runs with
//    the proxy's real uid and its executable, or else its command line's
//    first word, names the service, letter case aside;
//  - the files' texts as given: no process whose executable and command
//    line name something else is ever taken for the service.

#include <strings.h>
#include <unistd.h>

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

constexpr uid_t kUser = 1000;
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

// Writes one described process; true when it is the service.
bool DescribedProcess(const vexa::test::TempFolder& proc, const std::string& pid, vexa::fuzz::FuzzInput& input) {
  const std::string comm = input.Text(20);
  const char states[] = "RSDZXxtTI";
  const char state = states[input.Byte() % 9];
  proc.Write(pid + "/stat", pid + " (" + comm + ") " + state + " 1 " + pid + " 0 0 -1 4194560\n");

  const uid_t real = (input.Byte() & 1) ? kUser : input.U32();
  std::string status = "Name:\t" + Without(input.Text(15), "\n") + "\nUmask:\t0022\nState:\tS (sleeping)\n";
  status += "Uid:\t" + std::to_string(real) + "\t" + std::to_string(input.U32()) + "\t0\t0\nGid:\t0\t0\t0\t0\n";
  proc.Write(pid + "/status", status);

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
  }
  const bool alive = state != 'Z' && state != 'X' && state != 'x';
  return alive && real == kUser && NamesService(named);
}

bool Found(const vexa::test::TempFolder& proc) {
  return ProcServiceProbe(proc.path().string(), kUser).IsTovrenServiceRunning();
}

void Described(const vexa::test::TempFolder& proc, vexa::fuzz::FuzzInput& input) {
  bool expected = false;
  for (std::size_t i = 0, count = 1 + input.Byte() % 3; i < count; ++i) {
    expected = DescribedProcess(proc, Pid(i), input) || expected;
  }
  FUZZ_CHECK(Found(proc) == expected);
}

void AsGiven(const vexa::test::TempFolder& proc, vexa::fuzz::FuzzInput& input) {
  const std::string pid = Pid(0);
  std::string name = Name(input);
  if (NamesService(name)) name += "d";
  const auto files = vexa::fuzz::SplitInput(input.Rest(), "\n@@\n", 3);
  proc.Write(pid + "/stat", files[0]);
  proc.Write(pid + "/status", files[1]);
  proc.Write(pid + "/cmdline", name + std::string(1, '\0') + files[2]);
  FUZZ_CHECK(!Found(proc));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vexa::test::TempFolder proc;
  proc.Clear();
  vexa::fuzz::FuzzInput input(data, size);
  if (input.Byte() & 1) {
    Described(proc, input);
  } else {
    AsGiven(proc, input);
  }
  return 0;
}
