#pragma once

#include <linux/usbdevice_fs.h>
#include <linux/uvcvideo.h>
#include <umockdev.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_device_model.h"

namespace device::testing {

// Answers the kernel's side of one device node of the testbed from a device
// model. umockdev calls the handlers on its own worker thread; the test
// thread unplugs. Both lock `mutex_`. The worker outlives the testbed, and a
// client learns of its answer before the handler has returned, so the
// emulation is destroyed only after Disconnect.
class NodeEmulation {
 public:
  explicit NodeEmulation(std::shared_ptr<sim::SimDeviceModel> model);
  virtual ~NodeEmulation();
  NodeEmulation(NodeEmulation const&) = delete;
  NodeEmulation& operator=(NodeEmulation const&) = delete;

  UMockdevIoctlBase* handler() const { return handler_; }

  // The device left: requests in flight end, later ones fail with ENODEV
  // (reads as the node's kind answers them).
  virtual void Unplug();

  // Waits until umockdev's worker is in none of the handlers, then
  // disconnects them. For the end of a test, when no client calls any more.
  void Disconnect();

 protected:
  virtual bool OnIoctl(UMockdevIoctlClient* client) = 0;
  // Requests still answered after an unplug (others fail with ENODEV).
  virtual bool AnswersWhenGone(unsigned long) const { return false; }
  virtual bool OnRead(UMockdevIoctlClient*) { return false; }
  virtual bool OnWrite(UMockdevIoctlClient*) { return false; }
  // The client closed the node.
  virtual void OnVanished(UMockdevIoctlClient*) {}

  // Completes an ioctl, read or write with -1 and `error`.
  static void Fail(UMockdevIoctlClient* client, int error);
  // For a request the device does not answer (its model says kTimeout): the
  // caller stays blocked, as in the kernel, until the device leaves.
  void Hold(UMockdevIoctlClient* client);
  static int ErrnoOf(platform::TransferStatus status);

  std::shared_ptr<sim::SimDeviceModel> model_;
  mutable std::mutex mutex_;
  bool gone_ = false;
  std::vector<UMockdevIoctlClient*> held_;

 private:
  // Counts a handler call in `calls_` while it runs.
  class Call;

  static gboolean HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  static gboolean HandleRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  static gboolean HandleWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  static void HandleVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);

  UMockdevIoctlBase* handler_;
  int calls_ = 0;
  std::condition_variable idle_;
};

// A hidraw node: report descriptor, feature and input reads, output writes,
// and unsolicited input reports for reads. The model sees reports in the wire
// layout; the emulation speaks hidraw's, with its report id byte in front of
// reports without id. A report request the model does not answer (kTimeout)
// blocks until the device leaves.
//
// The node's file is a terminal of the emulation's own, so that what the
// kernel does for a hidraw node comes from the kernel: the report in front of
// the queue waits in the terminal, so poll tells a reader that a report is
// there, and each read is run by the reader's own file, so it blocks on an
// empty queue unless the file was opened with O_NONBLOCK. A read takes one
// report, cut to the length asked for. When the device leaves the terminal
// hangs up: poll reports it and reads fail with EIO, as hidraw's do (its
// writes and ioctls fail with ENODEV). Unsolicited reports queue on the node
// for whichever client reads (the clients of a test open it one at a time).
class HidrawEmulation : public NodeEmulation, public sim::SimModelHost {
 public:
  // The report descriptor declares the model's largest input report; usages
  // fill it up to `descriptor_length` bytes, when that is longer.
  explicit HidrawEmulation(std::shared_ptr<sim::SimDeviceModel> model, std::size_t descriptor_length = 0);
  ~HidrawEmulation() override;
  void EmitInputReport(std::vector<uint8_t> report) override;
  void Unplug() override;

  // The terminal the node's file must lead to.
  std::string const& Terminal() const { return terminal_; }
  // The emulation's own end of the terminal, which is not a client's file.
  int OwnFile() const { return slave_; }
  // Reads that reached the node.
  int Reads() const;

 protected:
  bool OnIoctl(UMockdevIoctlClient* client) override;
  bool OnRead(UMockdevIoctlClient* client) override;
  bool OnWrite(UMockdevIoctlClient* client) override;

 private:
  // Runs the client's read on its own file; on a thread of the read's own, as
  // the read may block until a report comes or the device leaves.
  void RunRead(UMockdevIoctlClient* client);
  // Expects mutex_ held.
  void OfferFrontLocked();
  void JoinReaders(bool all);

  std::size_t const descriptor_length_;
  std::deque<std::vector<uint8_t>> input_;
  bool front_offered_ = false;
  int reads_ = 0;
  int master_ = -1;
  int slave_ = -1;
  std::string terminal_;
  struct Reader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex readers_mutex_;
  std::vector<Reader> readers_;
};

// A video4linux node of the UVC driver. The driver gives every camera a
// capture node, which answers the extension-unit query, and a metadata node,
// which does not; VIDIOC_QUERYCAP tells them apart. A query for a unit that
// is not an extension unit of the camera, or for a control its descriptor
// does not declare, fails with ENOENT without reaching the camera. On the
// first query of a control the driver asks the camera for its length
// (GET_LEN) and what it allows (GET_INFO), and keeps both while the camera is
// attached; ENOENT when the camera does not tell. It then refuses, without
// asking the camera, a query whose length is not the control's (2 for
// GET_LEN, 1 for GET_INFO) with ENOBUFS, and a GET_CUR or SET_CUR the control
// does not allow with EBADRQC. A query the model does not answer (kTimeout)
// blocks until the device leaves.
class UvcVideoEmulation : public NodeEmulation {
 public:
  enum class Kind { kCapture, kMetadata };
  UvcVideoEmulation(std::shared_ptr<sim::SimDeviceModel> model, Kind kind)
      : NodeEmulation(std::move(model)), kind_(kind) {}

 protected:
  bool OnIoctl(UMockdevIoctlClient* client) override;

 private:
  // What the driver knows of a control.
  struct ControlInfo {
    uint16_t size = 0;
    uint8_t capabilities = 0;  // GET_INFO's answer
  };

  bool QueryCapabilities(UMockdevIoctlClient* client);
  bool QueryControl(UMockdevIoctlClient* client);
  bool DeclaresControl(uint8_t unit, uint8_t selector) const;
  // What the driver knows of the control, asked of the camera the first time.
  platform::TransferStatus LearnControl(uint8_t unit, uint8_t selector, ControlInfo* info);
  // 0, or the errno with which the driver refuses the query.
  static int Refusal(uvc_xu_control_query const& query, ControlInfo const& info);

  Kind const kind_;
  // Under mutex_.
  std::map<std::pair<uint8_t, uint8_t>, ControlInfo> controls_;
};

// A usbfs node as libusb uses it: claiming interfaces, choosing the
// configuration, and URBs for control and bulk transfers. A bulk IN transfer
// the model has nothing for stays pending until libusb discards it (its
// time-out) or the device is unplugged.
//
// Claims are as strict as the kernel's: an interface is claimed by one open
// node at a time (EBUSY for any other), not while a kernel driver is bound to
// it (EBUSY) unless the claim detaches that driver, and a node's claims end
// when it is closed. Every detach and every re-attach is recorded. A URB for
// an interface, or for an endpoint of one, needs the submitting node's claim
// of it (EBUSY; ENOENT for an endpoint no interface has): where the kernel
// would claim a free interface on the fly and warn, the testbed refuses, so
// that using an interface without holding its claim shows. The configuration
// cannot be changed while any interface is claimed or has a driver (EBUSY).
// The capabilities are those of a current kernel on an xHCI host.
class UsbfsEmulation : public NodeEmulation {
 public:
  using NodeEmulation::NodeEmulation;
  ~UsbfsEmulation() override;
  void Unplug() override;

  // A kernel driver bound to the interface since the device arrived.
  void BindDriver(uint8_t interface, std::string driver);
  // The interfaces whose kernel driver was detached, in order, and those
  // whose driver was attached again.
  std::vector<uint8_t> Detached() const;
  std::vector<uint8_t> Reattached() const;
  // The interfaces claimed now, by any open node.
  std::vector<uint8_t> Claimed() const;

 protected:
  bool OnIoctl(UMockdevIoctlClient* client) override;
  void OnVanished(UMockdevIoctlClient* client) override;
  // As a kernel with USBDEVFS_CAP_REAP_AFTER_DISCONNECT, URBs ended by the
  // unplug can still be reaped.
  bool AnswersWhenGone(unsigned long request) const override;

 private:
  struct Urb {
    UMockdevIoctlData* urb = nullptr;     // the resolved usbdevfs_urb
    UMockdevIoctlData* buffer = nullptr;  // its resolved buffer
    bool done = false;
    int status = 0;
    int actual_length = 0;
  };

  void GetDriver(UMockdevIoctlClient* client);
  // The unsigned int an ioctl points to; fails the client with EFAULT when
  // it points nowhere.
  static std::optional<unsigned int> UnsignedArgument(UMockdevIoctlClient* client);
  void Claim(UMockdevIoctlClient* client);
  void Release(UMockdevIoctlClient* client);
  void DisconnectClaim(UMockdevIoctlClient* client);
  void DriverIoctl(UMockdevIoctlClient* client);
  // Expects mutex_ held. 0 or the errno of the claim.
  int ClaimLocked(UMockdevIoctlClient* client, uint8_t interface);
  void DetachLocked(uint8_t interface);
  void SetConfiguration(UMockdevIoctlClient* client);
  void Submit(UMockdevIoctlClient* client);
  // Expects mutex_ held. 0 or the errno that refuses the URB to `client`.
  int CheckUseLocked(UMockdevIoctlClient* client, usbdevfs_urb const& urb, uint8_t const* setup) const;
  // The interface of the active configuration (alternate setting 0) that
  // holds `endpoint`.
  std::optional<uint8_t> InterfaceOfEndpoint(uint8_t endpoint) const;
  void Reap(UMockdevIoctlClient* client);
  void Discard(UMockdevIoctlClient* client);
  // Runs the URB's request on the model; false when it must wait.
  bool Run(Urb& urb);
  void RetryPending();

  std::vector<Urb> urbs_;
  std::map<uint8_t, std::string> drivers_;
  std::map<uint8_t, std::string> detached_drivers_;
  std::map<uint8_t, UMockdevIoctlClient*> claims_;
  std::vector<uint8_t> detached_;
  std::vector<uint8_t> reattached_;
  uint8_t configuration_ = 1;
};

}  // namespace device::testing
