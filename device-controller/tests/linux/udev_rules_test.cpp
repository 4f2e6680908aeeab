// The project's udev rules, applied to the testbed's devices by the real udev
// engine ("udevadm test"): which nodes the logged-in user is given.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child_process.h"
#include "platform/linux/udev_devices.h"
#include "private_namespaces.h"
#include "sim/sim_hid_model.h"
#include "test_models.h"
#include "umockdev_bus.h"

namespace device::testing {
namespace {

using platform::linux_backend::UdevPtr;
using vexa::test::PrivateNamespaces;
using vexa::test::WriteWithSystemCalls;

constexpr uint16_t kKeyboardVendorId = 0x046d;
constexpr uint16_t kKeyboardPid = 0xc31c;

// udevadm run on one device of a testbed, in a private user and mount
// namespace of its own: the testbed's sysfs is its /sys, the project's rules
// file is the only one in the folders udev reads rules from, and empty
// folders stand in for /run and /dev, where it keeps its database and
// links. Nothing of the machine's is read as a rule, and nothing on it
// changes; the namespace and its mounts end with the process, which dies with
// the test program.
class UdevEngine {
 public:
  struct Verdict {
    // Why the machine refused the namespaces; the rest is then empty.
    std::optional<std::string> refusal;
    std::set<std::string> tags;
    std::vector<std::string> rules_read;
  };

  UdevEngine(std::string sys_dir, std::string const& rules_path)
      : sys_dir_(std::move(sys_dir)),
        rules_file_(std::string(kRulesDir) + "/" + std::filesystem::path(rules_path).filename().string()),
        udevadm_(FindUdevadm()) {
    std::ifstream file(rules_path);
    if (!file) throw std::runtime_error("cannot read " + rules_path);
    rules_text_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  std::string const& RulesFile() const { return rules_file_; }

  // The tags udev gives the device at `syspath` when it is added.
  Verdict Add(std::string const& syspath) const {
    Plan plan;
    Prepare(syspath, &plan);
    pid_t const child = ::fork();
    if (child < 0) throw std::runtime_error(std::string("cannot start udevadm: ") + std::strerror(errno));
    if (child == 0) RunChild(plan);
    ::close(std::exchange(plan.status[1], -1));
    auto const status = vexa::test::AwaitExit(child, kUdevadmWait);
    if (!status) {
      ::kill(child, SIGKILL);
      vexa::test::AwaitExit(child, kUdevadmWait);
      throw std::runtime_error("udevadm test " + syspath + " did not end within " +
                               std::to_string(kUdevadmWait.count()) + " s:\n" + ReadAll(plan.log));
    }
    // The child has ended, and udevadm did not inherit the status pipe: the
    // read ends at once.
    Failure failure{};
    ssize_t const told = ReadFully(plan.status[0], &failure, sizeof failure);
    std::string const output = ReadAll(plan.output), log = ReadAll(plan.log);
    if (told == sizeof failure) return Failed(failure, plan);
    if (*status != 0) {
      throw std::runtime_error("udevadm test " + syspath + " failed (status " + std::to_string(*status) + "):\n" + log);
    }
    return Read(output, log);
  }

 private:
  // Where the project's rules file goes: /run is the namespace's own, so the
  // folder can be made whether the machine has it or not.
  static constexpr char const* kRulesDir = "/run/udev/rules.d";
  // The other folders udev 247 and later read rules from.
  static constexpr char const* kMachineRulesDirs[] = {"/etc/udev/rules.d", "/usr/local/lib/udev/rules.d",
                                                      "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};

  // Far longer than udevadm takes for one device on a busy machine.
  static constexpr std::chrono::seconds kUdevadmWait{30};

  // The steps of the child. The machine may refuse it its namespaces
  // (kNamespaces), and the test then skips; any other failure fails it.
  enum class Step : int { kNamespaces, kParentDeath, kOutput, kMount, kRulesFile, kExec };
  static constexpr char const* kStepNames[] = {"namespaces", "parent-death order", "output",
                                               "mount",      "rules file",         "execve"};
  struct Failure {
    Step step;
    int error;
    int mount;
    PrivateNamespaces::Refusal refusal;
  };
  struct Mount {
    std::string source, target, type;
    unsigned long flags;
  };
  // Everything the child needs, made before the fork: the child of a
  // process with threads may only make system calls.
  struct Plan {
    Plan() = default;
    ~Plan() { Close(); }
    Plan(Plan const&) = delete;
    Plan& operator=(Plan const&) = delete;

    pid_t parent = -1;
    int output = -1, log = -1, status[2] = {-1, -1};
    std::optional<PrivateNamespaces> namespaces;
    std::vector<Mount> mounts;
    std::vector<std::string> directories;
    std::string rules_file, rules_text, udevadm;
    std::vector<std::string> arguments, environment;
    std::vector<char*> argv, envp;

    void Close() {
      for (int fd : {output, log, status[0], status[1]}) {
        if (fd >= 0) ::close(fd);
      }
      output = log = status[0] = status[1] = -1;
    }
  };

  static std::string FindUdevadm() {
    char const* path = std::getenv("PATH");
    std::stringstream folders(std::string(path != nullptr ? path : "") + ":/usr/bin:/bin:/usr/sbin:/sbin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
      std::string const candidate = folder + "/udevadm";
      if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error("udevadm not found: the Debian package udev has it (scripts/install-deps)");
  }

  void Prepare(std::string const& syspath, Plan* out) const {
    Plan& plan = *out;
    plan.output = ::memfd_create("udevadm-output", MFD_CLOEXEC);
    plan.log = ::memfd_create("udevadm-log", MFD_CLOEXEC);
    if (plan.output < 0 || plan.log < 0 || ::pipe2(plan.status, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("cannot make udevadm's files: ") + std::strerror(errno));
    }
    std::vector<std::string> empty = {"/run", "/dev"};
    for (char const* folder : kMachineRulesDirs) {
      if (std::filesystem::is_directory(folder)) empty.push_back(folder);
    }
    plan.parent = ::getpid();
    plan.namespaces.emplace(0, std::move(empty));
    plan.mounts = {{sys_dir_, "/sys", "", MS_BIND | MS_REC}};
    plan.directories = {"/run/udev", kRulesDir};
    plan.rules_file = rules_file_;
    plan.rules_text = rules_text_;
    plan.udevadm = udevadm_;
    plan.arguments = {udevadm_, "test", "--action=add", syspath};
    // udev refuses a /sys that is not the kernel's unless told otherwise.
    plan.environment = {"SYSTEMD_DEVICE_VERIFY_SYSFS=0", "SYSTEMD_LOG_COLOR=0"};
    for (auto& argument : plan.arguments) plan.argv.push_back(argument.data());
    plan.argv.push_back(nullptr);
    for (auto& variable : plan.environment) plan.envp.push_back(variable.data());
    plan.envp.push_back(nullptr);
  }

  [[noreturn]] static void Fail(Plan const& plan, Step step, int mount = -1,
                                PrivateNamespaces::Refusal refusal = {}) {
    Failure const failure{step, errno, mount, refusal};
    ::syscall(SYS_write, plan.status[1], &failure, sizeof failure);
    ::_exit(127);
  }

  [[noreturn]] static void RunChild(Plan const& plan) {
    if (!vexa::test::DieWithParent(plan.parent)) Fail(plan, Step::kParentDeath);
    if (::syscall(SYS_dup3, plan.output, 1, 0) < 0 || ::syscall(SYS_dup3, plan.log, 2, 0) < 0) {
      Fail(plan, Step::kOutput);
    }
    if (auto const refusal = plan.namespaces->Enter()) Fail(plan, Step::kNamespaces, -1, *refusal);
    for (std::size_t i = 0; i < plan.mounts.size(); ++i) {
      Mount const& mount = plan.mounts[i];
      if (::syscall(SYS_mount, mount.source.c_str(), mount.target.c_str(), mount.type.c_str(), mount.flags,
                    nullptr) != 0) {
        Fail(plan, Step::kMount, static_cast<int>(i));
      }
    }
    for (auto const& directory : plan.directories) {
      if (::syscall(SYS_mkdirat, AT_FDCWD, directory.c_str(), 0755) != 0) Fail(plan, Step::kRulesFile);
    }
    if (WriteWithSystemCalls(plan.rules_file.c_str(), plan.rules_text, O_CREAT | O_EXCL) != 0) {
      Fail(plan, Step::kRulesFile);
    }
    ::syscall(SYS_execve, plan.udevadm.c_str(), plan.argv.data(), plan.envp.data());
    Fail(plan, Step::kExec);
  }

  static ssize_t ReadFully(int fd, void* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      ssize_t const n = ::read(fd, static_cast<char*>(data) + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
  }

  static std::string ReadAll(int fd) {
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
      ssize_t const n = ::pread(fd, chunk, sizeof chunk, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return text;
      text.append(chunk, static_cast<std::size_t>(n));
      at += n;
    }
  }

  static Verdict Failed(Failure const& failure, Plan const& plan) {
    if (failure.step == Step::kNamespaces) return {plan.namespaces->Describe(failure.refusal), {}, {}};
    std::string what = kStepNames[static_cast<int>(failure.step)];
    if (failure.mount >= 0) what += " " + plan.mounts.at(static_cast<std::size_t>(failure.mount)).target;
    what += ": " + std::string(std::strerror(failure.error));
    throw std::runtime_error("cannot prepare udevadm's namespace (" + what + ")");
  }

  // udevadm prints the event's properties, TAGS among them, on its output,
  // and the rules files it reads in its log.
  static Verdict Read(std::string const& output, std::string const& log) {
    Verdict verdict;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.starts_with("TAGS=")) continue;
      std::istringstream tags(line.substr(5));
      std::string tag;
      while (std::getline(tags, tag, ':')) {
        if (!tag.empty()) verdict.tags.insert(tag);
      }
    }
    std::istringstream entries(log);
    std::string const reading = "Reading rules file: ";
    while (std::getline(entries, line)) {
      if (line.starts_with(reading)) verdict.rules_read.push_back(line.substr(reading.size()));
    }
    return verdict;
  }

  std::string sys_dir_;
  std::string rules_file_;
  std::string rules_text_;
  std::string udevadm_;
};

// Every device of the testbed, by its sysfs path, named after the USB
// product it belongs to and its kind.
std::map<std::string, std::string> TestbedDevices() {
  std::map<std::string, std::string> devices;
  UdevPtr<udev> context(udev_new());
  UdevPtr<udev_enumerate> enumerate(udev_enumerate_new(context.get()));
  if (!enumerate || udev_enumerate_scan_devices(enumerate.get()) < 0) throw std::runtime_error("cannot list devices");
  udev_list_entry* item;
  udev_list_entry_foreach(item, udev_enumerate_get_list_entry(enumerate.get())) {
    char const* syspath = udev_list_entry_get_name(item);
    UdevPtr<udev_device> device(udev_device_new_from_syspath(context.get(), syspath));
    if (!device) throw std::runtime_error(std::string("no device ") + syspath);
    char const* type = udev_device_get_devtype(device.get());
    udev_device* usb = type != nullptr && std::strcmp(type, "usb_device") == 0
                           ? device.get()
                           : udev_device_get_parent_with_subsystem_devtype(device.get(), "usb", "usb_device");
    char const* product = usb != nullptr ? udev_device_get_sysattr_value(usb, "product") : nullptr;
    devices[syspath] = std::string(product != nullptr ? product : syspath) + " " +
                       (type != nullptr ? type : udev_device_get_subsystem(device.get()));
  }
  return devices;
}

// A room: the system hub with the audio hub, the table hub and the camera
// below it, and a keyboard plugged into the audio hub. The user gets the
// nodes the service opens: the audio hub's hidraw node, the table hub's and
// the camera's USB nodes. Neither a hub of the products nor anything plugged
// into one gets more.
TEST(UdevRulesTest, TheUserGetsTheProductsNodesAndNothingPluggedIntoThem) {
  // 73-seat-late.rules turns the tag into the seat user's access, so only
  // what a file before it tags reaches the user.
  EXPECT_LT(std::filesystem::path(VEXA_UDEV_RULES).filename().string(), "73-seat-late.rules");
  UmockdevBus bus;
  std::string const root = bus.AddRootHub(3);
  std::string const hub = bus.Plug(root, 1, {kVexaVendorId, kSystemHubPidA, "System hub", 0}, nullptr);
  std::string const audio =
      bus.Plug(hub, 1, {kVexaVendorId, kAudioHubPid, "Audio hub", 0}, std::make_shared<sim::SimHidModel>(64));
  bus.Plug(audio, 1, {kKeyboardVendorId, kKeyboardPid, "Keyboard", 0}, std::make_shared<sim::SimHidModel>(8));
  bus.Plug(hub, 3, {kVexaVendorId, kTableHubPid, "Table hub", 0},
           std::make_shared<EchoBulkModel>(kVexaVendorId, kTableHubPid));
  bus.Plug(hub, 4, {kVexaVendorId, kCameraPid, "Camera", 0},
           std::make_shared<TestCameraModel>(kVexaVendorId, kCameraPid, /*has_video_node=*/false));
  std::unique_ptr<gchar, decltype(&g_free)> const sys_dir(umockdev_testbed_get_sys_dir(bus.testbed()), g_free);
  UdevEngine const engine(sys_dir.get(), VEXA_UDEV_RULES);

  std::map<std::string, std::set<std::string>> tags;
  for (auto const& [syspath, name] : TestbedDevices()) {
    auto const verdict = engine.Add(syspath);
    if (verdict.refusal) GTEST_SKIP() << *verdict.refusal;
    EXPECT_EQ(verdict.rules_read, std::vector<std::string>{engine.RulesFile()}) << syspath;
    EXPECT_TRUE(tags.emplace(name, verdict.tags).second) << "two devices named " << name;
  }
  std::set<std::string> const granted = {"uaccess"};
  std::set<std::string> const none;
  std::map<std::string, std::set<std::string>> const expected = {
      {"Root hub usb_device", none},
      {"System hub usb_device", none},
      {"Audio hub usb_device", none},
      {"Audio hub usb_interface", none},
      {"Audio hub hid", none},
      {"Audio hub hidraw", granted},
      {"Keyboard usb_device", none},
      {"Keyboard usb_interface", none},
      {"Keyboard hid", none},
      {"Keyboard hidraw", none},
      {"Table hub usb_device", granted},
      {"Camera usb_device", granted}};
  EXPECT_EQ(tags, expected);
}

}  // namespace
}  // namespace device::testing
