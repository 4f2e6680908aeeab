/*
 * Builds a fake Linux USB tree for tests inside a umockdev testbed. Root hubs and devices are
 * written as sysfs records with the attributes and uevent properties udev and libusb read. A
 * device with a model gets emulations attached to its /dev nodes (usbfs, hidraw, video) that
 * answer its ioctls. A mutex-guarded map of Device records keeps each device's syspath, children,
 * node names, links, file identities and emulations; a parent must be added before its children.
 * Unplug stops the emulations and sends remove uevents, then deletes the names, and leaves the
 * record so OpenFiles still finds files held open.
 */
#include "umockdev_bus.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "node_emulation.h"
#include "platform/linux/linux_usb_backend.h"
#include "platform/linux/uvc_channels.h"
#include "test_models.h"

namespace device::testing {
namespace {

// Two uppercase hex digits per byte with no separators, e.g. {0x12, 0x01} gives "1201"; an empty
// vector gives an empty string.
std::string Hex(std::vector<uint8_t> const& bytes) {
  std::string text;
  char digits[3];
  for (uint8_t byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", byte);
    text += digits;
  }
  return text;
}

// Always passes three arguments; a format that uses fewer ignores the rest. E.g.
// Format("bus/usb/%03u/%03u", 1, 5) gives "bus/usb/001/005". Output longer than 63 characters is
// cut off.
std::string Format(char const* format, unsigned a, unsigned b = 0, unsigned c = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

// The link that sysfs keeps in the bus's or class's folder for the entry at
// `devpath`: the entry's own name.
std::string LinkOf(std::string const& folder, std::string const& devpath) {
  // E.g. "/sys/bus/usb/devices/" with ".../1-2/1-2:1.0" gives "/sys/bus/usb/devices/1-2:1.0"; a
  // devpath without '/' is used whole, since npos + 1 wraps to 0.
  return folder + devpath.substr(devpath.rfind('/') + 1);
}

// What sysfs keeps for a device without a model of its own: one configuration
// with one interface of the hub class.
platform::UsbDescriptors PlainDescriptors(uint16_t vendor_id, uint16_t product_id) {
  return {DeviceDescriptor(vendor_id, product_id), {{9, 2, 18, 0, 1, 1, 0, 0xE0, 0, 9, 4, 0, 0, 1, 9, 0, 0, 0}}};
}

// The capabilities that let root open any file whatever its mode.
constexpr uint32_t kFileAccessOverrides =
    (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

// Header pid 0 targets the calling thread; version 3 splits each 64-bit set over two structs, low
// bits in data[0]. Reads into `data` when `set` is false, applies it otherwise; true on success.
bool ThreadCapabilities(__user_cap_data_struct (&data)[2], bool set) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(set ? SYS_capset : SYS_capget, &header, data) == 0;
}

}  // namespace

// Saves both halves of the effective set, then clears only the three override bits (all below 32,
// so in data[0]). Permitted is untouched, so the destructor may raise them again. Throws if either
// call fails.
AccessAsUser::AccessAsUser() {
  __user_cap_data_struct data[2] = {};
  if (!ThreadCapabilities(data, false)) throw std::runtime_error("cannot read the thread's capabilities");
  effective_[0] = data[0].effective;
  effective_[1] = data[1].effective;
  data[0].effective &= ~kFileAccessOverrides;
  if (!ThreadCapabilities(data, true)) throw std::runtime_error("cannot drop the thread's capabilities");
}

// Re-reads the current sets so only the effective ones change back; failures are ignored, as a
// destructor must not throw.
AccessAsUser::~AccessAsUser() {
  __user_cap_data_struct data[2] = {};
  if (!ThreadCapabilities(data, false)) return;
  data[0].effective = effective_[0];
  data[1].effective = effective_[1];
  ThreadCapabilities(data, true);
}

UmockdevBus::UmockdevBus() : testbed_(umockdev_testbed_new()) {}

// The backend goes first so nothing uses the nodes while they are torn down; handlers are detached
// under the lock, emulations disconnected after it is released, and the records dropped before the
// testbed is unreferenced. Detach errors are discarded.
UmockdevBus::~UmockdevBus() {
  backend_.reset();
  {
    std::lock_guard lock(mutex_);
    for (auto& [name, device] : devices_) {
      for (auto const& devnode : device.devnodes) {
        GError* error = nullptr;
        umockdev_testbed_detach_ioctl(testbed_, devnode.c_str(), &error);
        if (error != nullptr) g_error_free(error);
      }
    }
  }
  for (auto& [name, device] : devices_) {
    for (auto const& emulation : device.emulations) emulation->Disconnect();
  }
  devices_.clear();
  g_object_unref(testbed_);
}

// Created on the first call; later calls return the same instance.
std::shared_ptr<platform::UsbBackend> UmockdevBus::Backend() {
  if (!backend_) backend_ = std::make_shared<platform::linux_backend::LinuxUsbBackend>();
  return backend_;
}

// `text` is a umockdev record (P: path, N: node, E: property, A: attribute, H: binary attribute,
// L: link). A refused record throws with the record appended.
void UmockdevBus::AddNode(std::string const& text) {
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed_, text.c_str(), &error)) {
    std::string message = error != nullptr ? error->message : "unknown";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error("testbed refused a device: " + message + "\n" + text);
  }
}

// Releasing the name first keeps a departed device's emulation from answering it too. The stat
// comes after the handler is attached and records the file's device and inode, by which OpenFiles
// finds it after its name is unlinked. `device` may not be in devices_ yet.
void UmockdevBus::Attach(std::string const& devnode, std::shared_ptr<NodeEmulation> emulation, Device* device) {
  ReleaseNodeName(devnode);
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed_, devnode.c_str(), emulation->handler(), &error)) {
    std::string message = error != nullptr ? error->message : "unknown";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error("cannot emulate " + devnode + ": " + message);
  }
  device->devnodes.push_back(devnode);
  device->emulations.push_back(std::move(emulation));
  struct stat file {};
  if (::stat(InTestbed(devnode).c_str(), &file) != 0) throw std::runtime_error("no file for " + devnode);
  device->files.push_back({devnode, file.st_dev, file.st_ino});
}

// std::erase returns how many entries it removed, so only devices that held the name are detached.
void UmockdevBus::ReleaseNodeName(std::string const& devnode) {
  std::lock_guard lock(mutex_);
  for (auto& [name, device] : devices_) {
    if (std::erase(device.devnodes, devnode) == 0) continue;
    GError* error = nullptr;
    umockdev_testbed_detach_ioctl(testbed_, devnode.c_str(), &error);
    if (error != nullptr) g_error_free(error);
  }
}

// The testbed's root directory followed by `devnode`, which must begin with '/'.
std::string UmockdevBus::InTestbed(std::string const& devnode) const {
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  std::string path = std::string(root) + devnode;
  g_free(root);
  return path;
}

// A root hub always has device number 1; other devices take addresses from next_address_, which
// starts at 2. E.g. bus 3 gives "usb3" and "bus/usb/003/001".
std::string UmockdevBus::AddRootHub(uint32_t bus) {
  std::string name = "usb" + std::to_string(bus);
  Device device;
  device.syspath = "/sys/devices/" + name;
  device.bus = bus;
  std::string const usbfs = Format("bus/usb/%03u/%03u", bus, 1);
  AddNode("P: /devices/" + name + "\nN: " + usbfs + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=/dev/" +
          usbfs + "\nE: PRODUCT=1d6b/2/0\nE: BUSNUM=" + Format("%03u", bus) + "\nE: DEVNUM=001\n" +
          "A: idVendor=1d6b\nA: idProduct=0002\nA: busnum=" + std::to_string(bus) +
          "\nA: devnum=1\nA: devpath=0\nA: product=Root hub\nA: bConfigurationValue=1\nH: descriptors=" +
          Hex(PlainDescriptors(0x1d6b, 0x0002).device) + Hex(PlainDescriptors(0x1d6b, 0x0002).configurations[0]) +
          "\n");
  // The record is stored only after AddNode succeeded, so a refused node leaves no entry.
  std::lock_guard lock(mutex_);
  devices_[name] = std::move(device);
  return name;
}

std::string UmockdevBus::Plug(std::string const& parent, uint32_t port, sim::SimDeviceSpec const& spec,
                              std::shared_ptr<sim::SimDeviceModel> model) {
  return Plug(parent, port, spec, std::move(model), NodeLayout{});
}

std::string UmockdevBus::Plug(std::string const& parent, uint32_t port, sim::SimDeviceSpec const& spec,
                              std::shared_ptr<sim::SimDeviceModel> model, NodeLayout const& layout) {
  // E.g. root hub "usb1", port 2 gives "1-2"; parent "1-2", port 4 gives "1-2.4".
  std::string name = parent.starts_with("usb") ? parent.substr(3) + "-" + std::to_string(port)
                                                : parent + "." + std::to_string(port);
  return PlugNamed(parent, name, spec, std::move(model), layout);
}

std::string UmockdevBus::PlugNamed(std::string const& parent, std::string const& name, sim::SimDeviceSpec const& spec,
                                   std::shared_ptr<sim::SimDeviceModel> model, NodeLayout const& layout) {
  // devices_.at throws std::out_of_range for an unknown parent. An address given by the layout
  // does not advance the counter.
  Device device;
  uint32_t address;
  {
    std::lock_guard lock(mutex_);
    Device const& up = devices_.at(parent);
    device.syspath = up.syspath + "/" + name;
    device.bus = up.bus;
    address = layout.usb_address != 0 ? layout.usb_address : next_address_++;
  }
  // syspath always begins with "/sys", so this leaves "/devices/...".
  std::string const devpath = device.syspath.substr(4);  // without "/sys"
  std::string const usbfs = Format("bus/usb/%03u/%03u", device.bus, address);
  auto descriptors = model && model->Descriptors() ? *model->Descriptors()
                                                   : PlainDescriptors(spec.vendor_id, spec.product_id);
  std::string raw = Hex(descriptors.device);
  for (auto const& configuration : descriptors.configurations) raw += Hex(configuration);
  // devpath is the name after its first '-', e.g. "1-2.4" gives "2.4"; PRODUCT uses unpadded
  // lowercase hex with a fixed release of 100.
  AddNode("P: " + devpath + "\nN: " + usbfs + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=/dev/" + usbfs +
          "\nE: PRODUCT=" + Format("%x/%x/100", spec.vendor_id, spec.product_id) + "\nE: BUSNUM=" +
          Format("%03u", device.bus) + "\nE: DEVNUM=" + Format("%03u", address) + "\nA: idVendor=" +
          Format("%04x", spec.vendor_id) + "\nA: idProduct=" + Format("%04x", spec.product_id) +
          "\nA: busnum=" + std::to_string(device.bus) + "\nA: devnum=" + std::to_string(address) +
          "\nA: devpath=" + name.substr(name.find('-') + 1) + "\nA: product=" + spec.product_name +
          "\nA: bConfigurationValue=1\nH: descriptors=" + raw + "\n");
  // Without a model only the sysfs record exists: no /dev node is emulated and the usbfs pointer
  // stays null.
  if (model) {
    device.usbfs = std::make_shared<UsbfsEmulation>(model);
    // Drivers are bound before the node is attached, so they are in place for the first request
    // that can reach it.
    for (auto const& [interface, driver] : layout.drivers) device.usbfs->BindDriver(interface, driver);
    Attach("/dev/" + usbfs, device.usbfs, &device);
    // Interfaces of configuration 1, e.g. ".../1-2/1-2:1." then the interface number.
    std::string const interface_root = devpath + "/" + name + ":1.";
    if (model->HasHid()) AddHidNodes(interface_root, spec, model, layout, &device);
    if (model->HasVideoNode() && !layout.without_video_driver) AddVideoNodes(interface_root, model, layout, &device);
  }
  // The record reaches the map only here; if anything above throws, neither it nor its parent's
  // child entry is stored.
  std::lock_guard lock(mutex_);
  devices_.at(parent).children.push_back(name);
  devices_[name] = std::move(device);
  return name;
}

void UmockdevBus::AddHidNodes(std::string const& interface_root, sim::SimDeviceSpec const& spec,
                              std::shared_ptr<sim::SimDeviceModel> model, NodeLayout const& layout, Device* device) {
  // E.g. next_hidraw_ 0 with layout {5, 7}: interfaces 0 and 1 get hidraw5 and hidraw7 and
  // next_hidraw_ becomes 8; with an empty layout, hidraw0 and next becomes 1.
  std::vector<int> numbers = layout.hidraw_numbers;
  if (numbers.empty()) numbers.push_back(next_hidraw_);
  next_hidraw_ = std::max(next_hidraw_, *std::max_element(numbers.begin(), numbers.end()) + 1);
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    std::string const interface = interface_root + std::to_string(i);
    // The HID core numbers the devices it adds in turn, and never again.
    std::string const hid =
        interface + Format("/0003:%04X:%04X.%04X", spec.vendor_id, spec.product_id, ++hid_devices_);
    std::string const hidraw = "hidraw" + std::to_string(numbers[i]);
    AddNode("P: " + interface + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=" +
            Format("%02x", static_cast<unsigned>(i)) + "\nA: bInterfaceClass=03\nL: driver=../../../../bus/usb/drivers/usbhid\n");
    AddNode("P: " + hid + "\nE: SUBSYSTEM=hid\nE: HID_ID=" + Format("0003:%08X:%08X", spec.vendor_id, spec.product_id) +
            "\n");
    // Recorded so RemoveNames unlinks them at unplug and the names can be given again.
    device->links.push_back(LinkOf("/sys/bus/usb/devices/", interface));
    device->links.push_back(LinkOf("/sys/bus/hid/devices/", hid));
    // The node's file is the emulation's terminal, not one of umockdev's,
    // which it would keep after the device left.
    AddNode("P: " + hid + "/hidraw/" + hidraw + "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/" + hidraw + "\n");
    device->links.push_back("/sys/class/hidraw/" + hidraw);
    // The usbfs emulation also sees usbhid on the interface, for its detach and claim bookkeeping.
    device->usbfs->BindDriver(static_cast<uint8_t>(i), "usbhid");
    // Only interface 0 is answered by the device's model and gets the layout's descriptor length;
    // the others get a fresh default model.
    auto answering = i == 0 ? model : std::make_shared<sim::SimDeviceModel>();
    auto emulation = std::make_shared<HidrawEmulation>(answering, i == 0 ? layout.hid_descriptor_length : 0);
    std::string const file = InTestbed("/dev/" + hidraw);
    // The symlink is made before Attach, whose stat follows it and records the terminal's device
    // and inode.
    if (::symlink(emulation->Terminal().c_str(), file.c_str()) != 0) {
      throw std::runtime_error("cannot lead " + file + " to its terminal");
    }
    Attach("/dev/" + hidraw, std::move(emulation), device);
  }
}

void UmockdevBus::AddVideoNodes(std::string const& interface_root, std::shared_ptr<sim::SimDeviceModel> model,
                                NodeLayout const& layout, Device* device) {
  auto descriptors = model->Descriptors();
  // Falls back to interface 0 when the model has no descriptors or no VideoControl interface is
  // found.
  uint8_t const control = descriptors ? platform::linux_backend::FindVideoControlInterface(*descriptors).value_or(0) : 0;
  std::string const interface = interface_root + std::to_string(control);
  AddNode("P: " + interface + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=" +
          Format("%02x", control) + "\nA: bInterfaceClass=0e\nA: bInterfaceSubClass=01\n" +
          "L: driver=../../../../bus/usb/drivers/uvcvideo\n");
  device->links.push_back(LinkOf("/sys/bus/usb/devices/", interface));
  device->usbfs->BindDriver(control, "uvcvideo");
  // E.g. video_number 4 with next_video_ 0 gives video4 and video5, and next_video_ becomes 6.
  int const first = layout.video_number >= 0 ? layout.video_number : next_video_;
  next_video_ = std::max(next_video_, first + 2);
  using Kind = UvcVideoEmulation::Kind;
  for (auto [number, kind] : {std::pair{first, Kind::kCapture}, std::pair{first + 1, Kind::kMetadata}}) {
    std::string const video = "video" + std::to_string(number);
    // The node's file is made here, not by umockdev, which would keep its
    // name after the device left.
    AddNode("P: " + interface + "/video4linux/" + video + "\nE: SUBSYSTEM=video4linux\nE: DEVNAME=/dev/" + video + "\n");
    device->links.push_back("/sys/class/video4linux/" + video);
    // A missing node keeps its sysfs record and class link but gets no file and no emulation.
    if (kind == Kind::kCapture ? layout.capture_node_missing : layout.metadata_node_missing) continue;
    std::string const file = InTestbed("/dev/" + video);
    // O_EXCL fails if a file of that name still exists, which makes this throw; the empty regular
    // file is what the handler is attached to.
    int const made = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (made < 0) throw std::runtime_error("cannot make " + file);
    ::close(made);
    Attach("/dev/" + video, std::make_shared<UvcVideoEmulation>(model, kind), device);
  }
}

// at() throws for an unknown node; the pointer is null for a device plugged without a model.
std::shared_ptr<UsbfsEmulation> UmockdevBus::Usbfs(std::string const& node) {
  std::lock_guard lock(mutex_);
  return devices_.at(node).usbfs;
}

std::vector<uint8_t> UmockdevBus::DetachedInterfaces(std::string const& node) { return Usbfs(node)->Detached(); }

std::vector<uint8_t> UmockdevBus::ReattachedInterfaces(std::string const& node) { return Usbfs(node)->Reattached(); }

std::vector<uint8_t> UmockdevBus::ClaimedInterfaces(std::string const& node) { return Usbfs(node)->Claimed(); }

// Identities are copied under the lock, then /proc/self/fd is walked without it. The hidraw
// emulations' own descriptors are skipped, since they are open on the same terminals the /dev
// links lead to. A devnode appears once per matching descriptor.
std::vector<std::string> UmockdevBus::OpenFiles(std::string const& node) {
  std::vector<FileId> files;
  std::vector<int> own;
  {
    std::lock_guard lock(mutex_);
    for (auto const& [name, device] : devices_) {
      if (!node.empty() && name != node) continue;
      files.insert(files.end(), device.files.begin(), device.files.end());
      for (auto const& emulation : device.emulations) {
        auto const* hidraw = dynamic_cast<HidrawEmulation const*>(emulation.get());
        if (hidraw != nullptr) own.push_back(hidraw->OwnFile());
      }
    }
  }
  std::vector<std::string> open;
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) throw std::runtime_error("cannot list the open files");
  while (dirent* entry = ::readdir(directory)) {
    // atoi gives 0 for "." and "..", which the '.' check below skips.
    int const fd = std::atoi(entry->d_name);
    struct stat file {};
    // Through the file's name in /proc rather than the descriptor, which
    // other threads' files share the numbers of.
    std::string const link = std::string("/proc/self/fd/") + entry->d_name;
    // stat on the /proc link follows it to the open file, so an unlinked file still yields its
    // device and inode.
    if (entry->d_name[0] == '.' || fd == ::dirfd(directory) || std::find(own.begin(), own.end(), fd) != own.end() ||
        ::stat(link.c_str(), &file) != 0) {
      continue;
    }
    for (auto const& id : files) {
      if (id.device == file.st_dev && id.inode == file.st_ino) open.push_back(id.devnode);
    }
  }
  ::closedir(directory);
  return open;
}

// Sums over every hidraw emulation of the device; 0 when it has none.
int UmockdevBus::HidrawReads(std::string const& node) {
  std::lock_guard lock(mutex_);
  int reads = 0;
  for (auto const& emulation : devices_.at(node).emulations) {
    if (auto const* hidraw = dynamic_cast<HidrawEmulation const*>(emulation.get())) reads += hidraw->Reads();
  }
  return reads;
}

void UmockdevBus::RefuseOpen(std::string const& node) {
  std::lock_guard lock(mutex_);
  for (auto const& devnode : devices_.at(node).devnodes) {
    std::string const file = InTestbed(devnode);
    // chmod follows symlinks, so for hidraw the terminal's mode changes. Root still opens the
    // files unless AccessAsUser is in force on that thread.
    if (::chmod(file.c_str(), 0) != 0) throw std::runtime_error("cannot take the access to " + file);
  }
}

// Remove runs before RemoveNames because the remove uevents need the files; the testbed record
// goes last. The map entry stays, so OpenFiles still counts files held open.
void UmockdevBus::Unplug(std::string const& node) {
  std::string syspath;
  {
    std::lock_guard lock(mutex_);
    syspath = devices_.at(node).syspath;
  }
  Remove(node);
  RemoveNames(node);
  umockdev_testbed_remove_device(testbed_, syspath.c_str());
}

// Copies under the lock and recurses without it: std::mutex is not recursive, so the child calls
// would deadlock. unlink errors are ignored.
void UmockdevBus::RemoveNames(std::string const& node) {
  std::vector<std::string> children;
  std::vector<std::string> names;
  {
    std::lock_guard lock(mutex_);
    Device const& device = devices_.at(node);
    children = device.children;
    names = device.links;
    names.insert(names.end(), device.devnodes.begin(), device.devnodes.end());
  }
  for (auto const& child : children) RemoveNames(child);
  // Files held open stay open.
  for (auto const& name : names) ::unlink(InTestbed(name).c_str());
}

void UmockdevBus::Remove(std::string const& node) {
  std::vector<std::string> children;
  std::string syspath;
  std::vector<std::shared_ptr<NodeEmulation>> emulations;
  {
    std::lock_guard lock(mutex_);
    Device& device = devices_.at(node);
    children = device.children;
    syspath = device.syspath;
    emulations = device.emulations;
  }
  // Children go first, so their remove uevents precede the parent's.
  for (auto const& child : children) Remove(child);
  for (auto const& emulation : emulations) emulation->Unplug();
  // The removal uevent is read from the device's files, so it goes out
  // before they are removed.
  umockdev_testbed_uevent(testbed_, syspath.c_str(), "remove");
}

std::unique_ptr<BusHarness> MakeBusHarness() { return std::make_unique<UmockdevBus>(); }

}  // namespace device::testing
