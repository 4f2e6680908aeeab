#pragma once

#include <sys/types.h>
#include <umockdev.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus_harness.h"

namespace device::testing {

class NodeEmulation;
class UsbfsEmulation;

// How the kernel numbered and bound a device's nodes, where a test needs
// more than the default.
struct NodeLayout {
  // The hidraw numbers of the device's HID interfaces, one interface each
  // from interface 0: the model answers the first, the others stall every
  // request. Empty: one interface, numbered in turn.
  std::vector<int> hidraw_numbers;
  // The length of the report descriptor of interface 0, where a test needs
  // a long one; the descriptor is as short as the model's reports allow when
  // this is shorter.
  std::size_t hid_descriptor_length = 0;
  // The device's address on its bus, which names its usbfs node, where a
  // test needs the address of a device that left. Zero: numbered in turn.
  uint32_t usb_address = 0;
  // The capture node's number; the metadata node has the next one.
  // Negative: numbered in turn.
  int video_number = -1;
  // The video driver is bound, but /dev holds no file for the capture node,
  // or for the metadata node (no permission, or udev has not made it yet).
  bool capture_node_missing = false;
  bool metadata_node_missing = false;
  // A host without the video driver: a camera gets no video nodes and its
  // VideoControl interface no driver.
  bool without_video_driver = false;
  // Kernel drivers bound to interfaces (by number) besides those of HID and
  // video, as a serial or vendor driver that claims a device's bulk
  // interface. Known to usbfs only: sysfs holds no entry for them.
  std::map<uint8_t, std::string> drivers;
};

// A umockdev testbed laid out as the kernel lays out USB: usb_device entries
// under their hubs with the attributes and uevent properties udev and libusb
// read, a usbfs node per device, and for devices whose model speaks HID an
// interface bound to the HID driver with a hidraw node, for cameras the
// VideoControl interface bound to the video driver with a capture and a
// metadata node. The nodes' ioctls, reads and writes are answered by the
// devices' models, so the Linux backend talks to the same devices as the
// simulated bus.
//
// The Linux backend is created on first use, after the testbed exists, so
// that libusb starts inside it.
// While it lives, the thread that made it opens files as a user does: root's
// way past file permissions is off for that thread alone (effective
// capabilities are per thread). Nothing changes for a test run as a user.
class AccessAsUser {
 public:
  AccessAsUser();
  ~AccessAsUser();
  AccessAsUser(AccessAsUser const&) = delete;
  AccessAsUser& operator=(AccessAsUser const&) = delete;

 private:
  uint32_t effective_[2] = {};
};

class UmockdevBus : public BusHarness {
 public:
  UmockdevBus();
  ~UmockdevBus() override;

  std::shared_ptr<platform::UsbBackend> Backend() override;
  std::string AddRootHub(uint32_t bus) override;
  std::string Plug(std::string const& parent, uint32_t port, sim::SimDeviceSpec const& spec,
                   std::shared_ptr<sim::SimDeviceModel> model) override;
  void Unplug(std::string const& node) override;
  bool EventsAreAsynchronous() const override { return true; }
  bool HasVideoDriver() const override { return true; }
  std::vector<std::string> OpenFiles() override { return OpenFiles(std::string()); }

  std::string Plug(std::string const& parent, uint32_t port, sim::SimDeviceSpec const& spec,
                   std::shared_ptr<sim::SimDeviceModel> model, NodeLayout const& layout);

  // Adds a device under the name given, bypassing the port rules (for names
  // whose location id falls back to a hash).
  std::string PlugNamed(std::string const& parent, std::string const& name, sim::SimDeviceSpec const& spec,
                        std::shared_ptr<sim::SimDeviceModel> model, NodeLayout const& layout = {});

  // Through the device's usbfs node: the interfaces whose kernel driver was
  // detached, those whose driver was attached again, in order, and the
  // interfaces claimed now.
  std::vector<uint8_t> DetachedInterfaces(std::string const& node);
  std::vector<uint8_t> ReattachedInterfaces(std::string const& node);
  std::vector<uint8_t> ClaimedInterfaces(std::string const& node);

  // The device files (as "/dev/..." names) that this process holds open, of
  // one device or, for an empty name, of every device ever plugged; a file
  // stays counted after its device is unplugged until it is closed.
  std::vector<std::string> OpenFiles(std::string const& node);

  // The reads that reached the device's hidraw nodes.
  int HidrawReads(std::string const& node);

  // The device's files refuse to be opened by anyone but root (mode 0), as
  // they do on a host without the project's udev rules. See AccessAsUser.
  void RefuseOpen(std::string const& node);

  UMockdevTestbed* testbed() const { return testbed_; }

 private:
  // A device file as the kernel knows it, so that an open file is found
  // after its name is gone.
  struct FileId {
    std::string devnode;
    dev_t device = 0;
    ino_t inode = 0;
  };
  struct Device {
    std::string syspath;
    uint32_t bus = 0;
    std::vector<std::string> children;
    std::vector<std::string> devnodes;
    // The bus and class links of its interfaces and their HID, hidraw and
    // video entries. umockdev removes neither these links, which belong to
    // its children, nor the device's files in /dev, which the kernel takes
    // away with the device: they go at the unplug, so that their names can be
    // given again.
    std::vector<std::string> links;
    std::vector<FileId> files;
    std::vector<std::shared_ptr<NodeEmulation>> emulations;
    std::shared_ptr<UsbfsEmulation> usbfs;
  };

  void AddNode(std::string const& text);
  void AddHidNodes(std::string const& interface_root, sim::SimDeviceSpec const& spec,
                   std::shared_ptr<sim::SimDeviceModel> model, NodeLayout const& layout, Device* device);
  void AddVideoNodes(std::string const& interface_root, std::shared_ptr<sim::SimDeviceModel> model,
                     NodeLayout const& layout, Device* device);
  std::shared_ptr<UsbfsEmulation> Usbfs(std::string const& node);
  void Attach(std::string const& devnode, std::shared_ptr<NodeEmulation> emulation, Device* device);
  // A node name that a device which left held is given to another: the
  // emulation of the one that left stops answering it.
  void ReleaseNodeName(std::string const& devnode);
  // The testbed's name for a /dev file.
  std::string InTestbed(std::string const& devnode) const;
  void Remove(std::string const& node);
  void RemoveNames(std::string const& node);

  UMockdevTestbed* testbed_;
  std::mutex mutex_;
  std::map<std::string, Device> devices_;
  uint32_t next_address_ = 2;
  int next_hidraw_ = 0;
  int next_video_ = 0;
  unsigned hid_devices_ = 0;
  std::shared_ptr<platform::UsbBackend> backend_;
};

}  // namespace device::testing
