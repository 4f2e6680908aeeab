// The hot-plug monitor on the kernel's uevent netlink. Each test runs in a
// child process with its own user, network and mount namespaces: there the
// process may multicast to udev's group, so the test plays udevd, and no
// event of the machine reaches it. What is attached comes from the simulated
// bus, kept in step with the events sent.

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/virtual_clock.h"
#include "error_lines.h"
#include "forwarding_backend.h"
#include "monitor_reports.h"
#include "platform/linux/udev_hot_plug_source.h"
#include "platform/usb_backend.h"
#include "platform/usb_device_monitor.h"
#include "private_namespaces.h"
#include "sim/sim_usb_bus.h"

namespace device::testing {
namespace {

using namespace std::chrono_literals;
using Change = platform::HotPlugSource::Change;
using vexa::test::PrivateNamespaces;

constexpr uint16_t kVendor = 0x1111;

// The process becomes root of a user namespace of its own, with a network
// namespace (its own uevent netlink) and a mount namespace in which udev
// counts as running: libudev's monitor receives nothing otherwise. True
// there; false in the test's own process (see RunTestInside).
bool InPrivateNamespaces() {
  PrivateNamespaces const namespaces(CLONE_NEWNET, {"/run"});
  if (!namespaces.RunTestInside()) return false;
  int const control = ::mkdir("/run/udev", 0755) == 0
                          ? ::open("/run/udev/control", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)
                          : -1;
  if (control < 0) throw std::runtime_error(std::string("cannot make /run/udev/control: ") + std::strerror(errno));
  ::close(control);
  return true;
}

// Sets the receive buffer of every uevent socket of the process (the kernel
// doubles the size, and keeps it between its least and the host's most);
// returns how many there are.
int SetUeventReceiveBuffers(int bytes) {
  int found = 0;
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) throw std::runtime_error("cannot list the open files");
  while (dirent* entry = ::readdir(directory)) {
    int const fd = std::atoi(entry->d_name);
    int domain = 0, protocol = 0;
    socklen_t length = sizeof domain;
    if (entry->d_name[0] == '.' || ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 ||
        domain != AF_NETLINK || ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0 ||
        protocol != NETLINK_KOBJECT_UEVENT) {
      continue;
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
      throw std::runtime_error("cannot size the receive buffer of a uevent socket");
    }
    ++found;
  }
  ::closedir(directory);
  return found;
}

// MurmurHash2 with seed 0: libudev's socket filter compares the hashes of
// the subsystem and device type in the header with it.
uint32_t FilterHash(std::string const& text) {
  uint32_t const m = 0x5bd1e995;
  auto length = static_cast<uint32_t>(text.size());
  uint32_t h = length;
  auto const* data = reinterpret_cast<unsigned char const*>(text.data());
  for (; length >= 4; data += 4, length -= 4) {
    uint32_t k;
    std::memcpy(&k, data, 4);
    k *= m;
    k ^= k >> 24;
    k *= m;
    h = (h * m) ^ k;
  }
  switch (length) {
    case 3: h ^= uint32_t{data[2]} << 16; [[fallthrough]];
    case 2: h ^= uint32_t{data[1]} << 8; [[fallthrough]];
    case 1: h ^= data[0]; h *= m;
  }
  h ^= h >> 13;
  h *= m;
  return h ^ (h >> 15);
}

// Multicasts usb_device events to udev's group as udevd does: the libudev
// header, then the properties. The kernel adds the sender's credentials (root
// here), which libudev requires.
class UdevStandIn {
 public:
  UdevStandIn() : socket_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT)) {
    if (socket_ < 0) throw std::runtime_error(std::string("no uevent socket: ") + std::strerror(errno));
  }
  ~UdevStandIn() { ::close(socket_); }
  UdevStandIn(UdevStandIn const&) = delete;
  UdevStandIn& operator=(UdevStandIn const&) = delete;

  // `node` is the bus's name of the device, which is its sysfs name; the
  // registry id travels as bus number and address, as the kernel's do.
  void Send(std::string const& action, std::string const& node, DeviceInfo const& info,
            std::size_t padding = 0) {
    SendBytes(Message(action, node, info, padding));
  }

  // Bytes as a faulty sender of the group might send them.
  void SendBytes(std::string const& bytes) {
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    sockaddr_nl group{};
    group.nl_family = AF_NETLINK;
    group.nl_groups = kUdevGroup;
    msghdr message{};
    message.msg_name = &group;
    message.msg_namelen = sizeof group;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (::sendmsg(socket_, &message, 0) < 0) {
      throw std::runtime_error(std::string("cannot multicast an event: ") + std::strerror(errno));
    }
  }

  // The header, with the hashes that let it through libudev's socket filter,
  // and the properties; without ACTION when `action` is empty.
  std::string Message(std::string const& action, std::string const& node, DeviceInfo const& info,
                      std::size_t padding = 0) {
    uint64_t const registry_id = std::stoull(info.registry_id);
    char product[32];
    std::snprintf(product, sizeof product, "PRODUCT=%x/%x/100", info.vendor_id, info.product_id);
    std::string properties;
    for (std::string const& property :
         {action.empty() ? std::string() : "ACTION=" + action,
          "DEVPATH=/devices/pci0000:00/0000:00:14.0/usb3/" + node, std::string("SUBSYSTEM=usb"),
          std::string("DEVTYPE=usb_device"), std::string(product), "BUSNUM=" + std::to_string(registry_id >> 16),
          "DEVNUM=" + std::to_string(registry_id & 0xFFFF), "SEQNUM=" + std::to_string(++sequence_),
          "PADDING=" + std::string(padding, 'x')}) {
      if (property.empty()) continue;
      properties += property;
      properties += '\0';
    }
    Header header{};
    std::memcpy(header.prefix, "libudev", 8);
    header.magic = htobe32(0xfeedcafe);
    header.header_size = sizeof header;
    header.properties_off = sizeof header;
    header.properties_len = static_cast<uint32_t>(properties.size());
    header.subsystem_hash = htobe32(FilterHash("usb"));
    header.devtype_hash = htobe32(FilterHash("usb_device"));
    return std::string(reinterpret_cast<char const*>(&header), sizeof header) + properties;
  }


 private:
  static constexpr uint32_t kUdevGroup = 2;
  struct Header {
    char prefix[8];
    uint32_t magic;
    uint32_t header_size;
    uint32_t properties_off;
    uint32_t properties_len;
    uint32_t subsystem_hash;
    uint32_t devtype_hash;
    uint32_t tag_bloom_hi;
    uint32_t tag_bloom_lo;
  };

 public:
  // Where the header keeps the offset of the properties, and its length.
  static constexpr std::size_t kPropertiesOffset = offsetof(Header, properties_off);
  static constexpr std::size_t kHeaderSize = sizeof(Header);

 private:

  int const socket_;
  uint64_t sequence_ = 0;
};

// Stands between the udev source and the monitor: holds a report when told
// to, as a slow one would, and records what passed.
class ReportGate {
 public:
  void HoldNext() {
    std::lock_guard lock(mutex_);
    hold_next_ = true;
  }

  void Release() {
    std::lock_guard lock(mutex_);
    hold_next_ = false;
    holding_ = false;
    changed_.notify_all();
  }

  bool AwaitHolding() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return holding_; });
  }

  // How many reports of this change and registry id have passed.
  std::size_t Passed(Change change, std::string const& registry_id) {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (auto const& [passed, id] : passed_) count += passed == change && id == registry_id;
    return count;
  }

  bool AwaitPassed(Change change, std::string const& registry_id, std::size_t count,
                   std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return std::count(passed_.begin(), passed_.end(), std::pair{change, registry_id}) >= std::ptrdiff_t(count);
    });
  }

  void Pass(Change change, platform::UsbEntry const& entry, platform::HotPlugSource::Handler const& handler) {
    {
      std::unique_lock lock(mutex_);
      if (hold_next_) {
        hold_next_ = false;
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
      }
    }
    handler(change, entry);
    std::lock_guard lock(mutex_);
    passed_.emplace_back(change, change == Change::kLost ? std::string() : std::to_string(entry.registry_id));
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_next_ = false;
  bool holding_ = false;
  std::vector<std::pair<Change, std::string>> passed_;
};

class GatedUdevSource : public platform::HotPlugSource {
 public:
  explicit GatedUdevSource(std::shared_ptr<ReportGate> gate) : gate_(std::move(gate)) {}
  ~GatedUdevSource() override { Stop(); }

  bool Start(Handler handler) override {
    return source_.Start([gate = gate_, handler](Change change, platform::UsbEntry const& entry) {
      gate->Pass(change, entry, handler);
    });
  }
  void Stop() override { source_.Stop(); }

 private:
  std::shared_ptr<ReportGate> gate_;
  platform::linux_backend::UdevHotPlugSource source_;
};

// The simulated bus answers what is attached; hot-plug events come from the
// kernel, through the Linux backend's own source.
class UeventBackend : public ForwardingBackend {
 public:
  UeventBackend(std::shared_ptr<sim::SimUsbBus> bus, std::shared_ptr<ReportGate> gate)
      : ForwardingBackend(std::move(bus)), gate_(std::move(gate)) {}

  std::unique_ptr<platform::HotPlugSource> CreateHotPlugSource() override {
    return std::make_unique<GatedUdevSource>(gate_);
  }

 private:
  std::shared_ptr<ReportGate> gate_;
};

// The socket overflows while a report is slow. After the kernel's ENOBUFS,
// the monitor reads what is attached and reports the difference; the events
// the kernel had queued before the loss, and those that come after the
// re-read but describe what it showed, change nothing; monitoring goes on.
TEST(UeventOverflowTest, AfterAnOverflowTheReportsMatchWhatIsAttachedAndMonitoringGoesOn) {
  if (!InPrivateNamespaces()) return;
  auto bus = sim::SimUsbBus::Create();
  std::string const root = bus->AddRootHub(3);
  std::string const replugged = bus->Plug(root, 1, {kVendor, 0x0001, "Replugged", 0});
  DeviceInfo const first_attachment = bus->InfoOf(replugged);
  auto clock = std::make_shared<VirtualClock>(VirtualClock::Mode::kManual);
  ScopedClock installed(clock);
  Clock::TimePoint const start = clock->Now();
  auto gate = std::make_shared<ReportGate>();
  platform::SetUsbBackend(std::make_shared<UeventBackend>(bus, gate));
  ErrorLines errors;
  MonitorReports observed;
  USBDeviceMonitor monitor;
  observed.Attach(monitor);
  monitor.startMonitorThread();
  ASSERT_EQ(SetUeventReceiveBuffers(0), 1);
  UdevStandIn udevd;

  gate->HoldNext();
  std::string const slow = bus->Plug(root, 2, {kVendor, 0x0002, "Slow", 0});
  DeviceInfo const slow_info = bus->InfoOf(slow);
  udevd.Send("add", slow, slow_info);
  ASSERT_TRUE(gate->AwaitHolding());
  // Queued before the loss: a device that leaves again while events are
  // lost.
  std::string const passing = bus->Plug(root, 5, {kVendor, 0x0005, "Passing", 0});
  DeviceInfo const passing_info = bus->InfoOf(passing);
  udevd.Send("add", passing, passing_info);
  for (int i = 0; i < 64; ++i) udevd.Send("change", slow, slow_info, 1024);
  // Lost: the socket stays full until the source reads again.
  bus->Unplug(passing);
  udevd.Send("remove", passing, passing_info);
  bus->Unplug(replugged);
  udevd.Send("remove", replugged, first_attachment);
  bus->Plug(root, 1, {kVendor, 0x0001, "Replugged", 0});
  DeviceInfo const second_attachment = bus->InfoOf(replugged);
  udevd.Send("add", replugged, second_attachment);
  std::string const missed = bus->Plug(root, 3, {kVendor, 0x0003, "Missed", 0});
  udevd.Send("add", missed, bus->InfoOf(missed));
  // udev has not finished this one when the monitor reads again.
  std::string const unsettled = bus->Plug(root, 6, {kVendor, 0x0006, "Unsettled", 0, false});
  // Room again (the monitor's socket and the stand-in's), so that no later
  // event is lost while the machine is busy.
  ASSERT_EQ(SetUeventReceiveBuffers(1 << 20), 2);
  gate->Release();

  // An event gets through once the source has drained the socket; a copy
  // of one already seen changes nothing.
  bool drained = false;
  for (std::size_t copies = 2; !drained && copies < 100; ++copies) {
    udevd.Send("add", slow, slow_info);
    drained = gate->AwaitPassed(Change::kArrived, slow_info.registry_id, 2, 100ms);
  }
  ASSERT_TRUE(drained) << "the source stopped receiving after the overflow";
  ASSERT_TRUE(clock->WaitForBlocked(1));
  clock->Advance(USBDeviceMonitor::kReportDelay);
  ASSERT_TRUE(observed.Await(4));

  // Late: the removal of the first attachment, which the re-read showed
  // gone already.
  udevd.Send("remove", replugged, first_attachment);
  bus->Settle(unsettled);
  udevd.Send("add", unsettled, bus->InfoOf(unsettled));
  // Messages that libudev refuses: one whose properties lack ACTION (libudev
  // 252 fails the receive with EINVAL), one whose properties start beyond
  // its end, and one cut after its header; and one shorter than the header,
  // which the socket's filter drops, as it reads the header's hashes.
  udevd.SendBytes(udevd.Message("", slow, slow_info));
  std::string beyond = udevd.Message("add", slow, slow_info);
  beyond.replace(UdevStandIn::kPropertiesOffset, 4, "\xff\xff\xff\x0f", 4);
  udevd.SendBytes(beyond);
  udevd.SendBytes(udevd.Message("add", slow, slow_info).substr(0, UdevStandIn::kHeaderSize));
  udevd.SendBytes(udevd.Message("add", slow, slow_info).substr(0, UdevStandIn::kHeaderSize / 2));
  std::string const later = bus->Plug(root, 4, {kVendor, 0x0004, "Later", 0});
  udevd.Send("add", later, bus->InfoOf(later));
  ASSERT_TRUE(gate->AwaitPassed(Change::kArrived, bus->InfoOf(later).registry_id, 1));
  ASSERT_TRUE(clock->WaitForBlocked(1));
  clock->Advance(USBDeviceMonitor::kReportDelay);
  ASSERT_TRUE(observed.Await(6));
  clock->SetMode(VirtualClock::Mode::kInstant);
  monitor.stopMonitorThread();
  platform::SetUsbBackend(nullptr);

  auto const one = USBDeviceMonitor::kReportDelay;
  EXPECT_TRUE(ReportsAre(observed.All(), start,
                         {Arrived(slow_info, one), Removed(first_attachment, one), Arrived(second_attachment, one),
                          Arrived(bus->InfoOf(missed), one), Arrived(bus->InfoOf(unsettled), 2 * one),
                          Arrived(bus->InfoOf(later), 2 * one)}));
  auto const lines = errors.Lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("lost"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace device::testing
