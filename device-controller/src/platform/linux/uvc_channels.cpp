/*
 * Reads a USB device's descriptors from sysfs and sends UVC class requests to a camera's
 * VideoControl interface in one of two ways. SplitRawDescriptors cuts the raw sysfs bytes into the
 * device descriptor and each configuration. FindVideoControlInterface then walks those
 * configurations for the first VideoControl interface. UvcIoctlChannel passes each request to the
 * video driver through UVCIOC_CTRL_QUERY on a capture node. UvcControlChannel sends each request
 * as a control transfer on an interface it has claimed on a shared UsbHandle. Both read
 * descriptors from sysfs rather than from the device, and both refuse requests once Close has run.
 */
#include "platform/linux/uvc_channels.h"

#include <fcntl.h>
#include <libusb.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/linux/udev_devices.h"

namespace device::platform::linux_backend {
namespace {

constexpr std::size_t kDeviceDescriptorLength = 18;
constexpr uint8_t kConfigurationType = 2;
constexpr uint8_t kInterfaceType = 4;
constexpr uint8_t kVideoClass = 14;
constexpr uint8_t kVideoControlSubclass = 1;

// Returns false both when sysfs cannot be read and when the bytes hold no device descriptor.
bool ReadSysfsDescriptors(std::string const& usb_syspath, UsbDescriptors* out) {
  auto raw = UdevDevices::ReadRawDescriptors(usb_syspath);
  if (!raw) return false;
  auto split = SplitRawDescriptors(*raw);
  if (!split) return false;
  *out = std::move(*split);
  return true;
}

// Every request but SET_CUR reads data from the device, so only those requests copy the answer
// back.
bool IsGet(UvcRequest request) { return request != UvcRequest::kSetCur; }

bool IsCaptureNode(int fd) {
  v4l2_capability capability{};
  if (::ioctl(fd, VIDIOC_QUERYCAP, &capability) < 0) return false;
  // `capabilities` covers every node of the device; the node's own are in
  // device_caps.
  uint32_t const caps =
      (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
  return (caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) != 0;
}

}  // namespace

std::optional<UsbDescriptors> SplitRawDescriptors(std::span<uint8_t const> raw) {
  // Byte 0 is a descriptor's length and byte 1 its type; a device descriptor is 18 bytes long and
  // has type 1.
  if (raw.size() < kDeviceDescriptorLength || raw[0] != kDeviceDescriptorLength || raw[1] != 1) return std::nullopt;
  UsbDescriptors descriptors;
  descriptors.device.assign(raw.begin(), raw.begin() + kDeviceDescriptorLength);
  std::size_t offset = kDeviceDescriptorLength;
  // Each configuration block starts with a configuration descriptor whose bytes 2 and 3 hold,
  // little-endian, the length of the whole block. The walk stops at the first block that is not
  // one.
  while (offset + 4 <= raw.size() && raw[offset + 1] == kConfigurationType) {
    std::size_t total = raw[offset + 2] | (std::size_t{raw[offset + 3]} << 8);
    // A total below 4 cannot cover the header just read, and a total of 0 would leave the offset
    // unchanged and repeat forever.
    if (total < 4) break;
    // A block cut short by the end of the bytes is kept as far as it goes: a total of 100 with 60
    // bytes left keeps 60.
    std::size_t end = std::min(raw.size(), offset + total);
    descriptors.configurations.emplace_back(raw.begin() + offset, raw.begin() + end);
    offset = end;
  }
  return descriptors;
}

std::optional<uint8_t> FindVideoControlInterface(UsbDescriptors const& descriptors) {
  for (auto const& configuration : descriptors.configurations) {
    std::size_t offset = 0;
    // Walks descriptor by descriptor; byte 0 of each gives the step to the next one.
    while (offset + 2 <= configuration.size()) {
      uint8_t const length = configuration[offset];
      // A zero length would not move the offset, so the walk of this configuration ends there.
      if (length == 0) break;
      // An interface descriptor is 9 bytes, with its number at byte 2, its class at byte 5 and its
      // subclass at byte 6. A short or truncated one is skipped.
      if (configuration[offset + 1] == kInterfaceType && length >= 9 && offset + 9 <= configuration.size() &&
          configuration[offset + 5] == kVideoClass && configuration[offset + 6] == kVideoControlSubclass) {
        return configuration[offset + 2];
      }
      offset += length;
    }
  }
  return std::nullopt;
}

// Returns nullopt both when sysfs cannot be read and when the device has no VideoControl
// interface.
std::optional<uint8_t> FindVideoControlInterface(std::string const& usb_syspath) {
  UsbDescriptors descriptors;
  if (!ReadSysfsDescriptors(usb_syspath, &descriptors)) return std::nullopt;
  return FindVideoControlInterface(descriptors);
}

// --- through the video driver ---

std::shared_ptr<UvcIoctlChannel> UvcIoctlChannel::Open(std::string const& video_node, std::string const& usb_syspath,
                                                       int* open_error) {
  *open_error = 0;
  int fd = ::open(video_node.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *open_error = errno;
    return nullptr;
  }
  // A node that does not capture video is closed again with *open_error left at 0, so the caller
  // can tell it from a failed open.
  if (!IsCaptureNode(fd)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<UvcIoctlChannel>(Key{}, fd, usb_syspath);
}

UvcIoctlChannel::~UvcIoctlChannel() { ::close(fd_); }

bool UvcIoctlChannel::ReadDescriptors(UsbDescriptors* out) {
  // After Close, descriptors are refused as well, though the fd stays open until destruction.
  return !closed_ && ReadSysfsDescriptors(usb_syspath_, out);
}

TransferStatus UvcIoctlChannel::Query(UvcRequest request, uint8_t unit_id, uint8_t selector,
                                      std::vector<uint8_t>* data) {
  if (closed_) return TransferStatus::kClosed;
  // The query's size field is 16 bits, so longer data cannot be passed.
  if (data->size() > UINT16_MAX) return TransferStatus::kInvalid;
  // The query works on a copy, so a failing GET leaves the caller's data as it was and a SET never
  // changes it.
  std::vector<uint8_t> buffer = *data;
  uvc_xu_control_query query{};
  query.unit = unit_id;
  query.selector = selector;
  query.query = static_cast<uint8_t>(request);
  query.size = static_cast<uint16_t>(buffer.size());
  query.data = buffer.data();
  if (::ioctl(fd_, UVCIOC_CTRL_QUERY, &query) < 0) {
    switch (errno) {
      case EPIPE:
      case EBADRQC:
        return TransferStatus::kStall;
      case ENODEV:
        return TransferStatus::kNoDevice;
      case ETIMEDOUT:
        return TransferStatus::kTimeout;
      case ENOENT:
      case EINVAL:
      // A length other than the one the driver learned for the control.
      case ENOBUFS:
        return TransferStatus::kInvalid;
      default:
        return TransferStatus::kError;
    }
  }
  if (IsGet(request)) *data = std::move(buffer);
  return TransferStatus::kOk;
}

// Close only marks the channel; the fd is closed in the destructor, so an ioctl already in
// progress still has a valid descriptor.
void UvcIoctlChannel::Close() { closed_ = true; }

// --- as control transfers ---

std::shared_ptr<UvcControlChannel> UvcControlChannel::Open(std::shared_ptr<UsbHandle> handle,
                                                           std::string const& usb_syspath, uint8_t interface) {
  // The claim comes first, so a channel exists only with its interface claimed. UsbHandle counts
  // claims, so several channels may share one interface.
  if (!handle->Claim(interface)) return nullptr;
  return std::make_shared<UvcControlChannel>(Key{}, std::move(handle), usb_syspath, interface);
}

UvcControlChannel::~UvcControlChannel() { Close(); }

bool UvcControlChannel::ReadDescriptors(UsbDescriptors* out) {
  {
    // The lock only checks whether Close has run; the sysfs read happens outside it.
    std::lock_guard lock(mutex_);
    if (!handle_) return false;
  }
  return ReadSysfsDescriptors(usb_syspath_, out);
}

TransferStatus UvcControlChannel::Query(UvcRequest request, uint8_t unit_id, uint8_t selector,
                                        std::vector<uint8_t>* data) {
  std::shared_ptr<UsbHandle> handle;
  {
    std::lock_guard lock(mutex_);
    // The copied shared pointer keeps the handle alive for the whole transfer, even if Close runs
    // meanwhile.
    handle = handle_;
  }
  if (!handle) return TransferStatus::kClosed;
  if (data->size() > UINT16_MAX) return TransferStatus::kInvalid;
  bool const get = IsGet(request);
  // 0xA1 for the GET requests, 0x21 for SET_CUR: class request to an interface.
  uint8_t const request_type = get ? 0xA1 : 0x21;
  std::vector<uint8_t> buffer = *data;
  // wValue carries the control selector in its high byte. wIndex carries the unit id in its high
  // byte and the interface number in its low byte: unit 3 on interface 0 gives 0x0300.
  int result = libusb_control_transfer(handle->get(), request_type, static_cast<uint8_t>(request),
                                       static_cast<uint16_t>(selector << 8),
                                       static_cast<uint16_t>((unit_id << 8) | interface_), buffer.data(),
                                       static_cast<uint16_t>(buffer.size()),
                                       static_cast<unsigned>(kControlTimeout.count()));
  // A negative result is a libusb error code; otherwise it is the number of bytes transferred.
  if (result < 0) return UsbHandle::StatusOf(result);
  if (get) {
    // The device may return fewer bytes than asked; only those are copied, and `data` keeps its
    // size.
    std::copy_n(buffer.begin(), std::min<std::size_t>(result, buffer.size()), data->begin());
  }
  return TransferStatus::kOk;
}

void UvcControlChannel::Close() {
  std::shared_ptr<UsbHandle> handle;
  {
    std::lock_guard lock(mutex_);
    // Swapping under the lock hands the handle to exactly one caller, so repeated or concurrent
    // Close calls, including the destructor's, release the interface once.
    handle.swap(handle_);
  }
  if (handle) handle->Release(interface_);
}

}  // namespace device::platform::linux_backend
