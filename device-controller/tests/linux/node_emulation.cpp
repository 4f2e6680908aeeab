#include "node_emulation.h"

#include <linux/hidraw.h>
#include <linux/usbdevice_fs.h>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace device::testing {

using platform::TransferStatus;
using platform::UvcRequest;

namespace {

// The value part of an ioctl number, without the length bits.
unsigned long Command(unsigned long request) { return request & ~(static_cast<unsigned long>(_IOC_SIZEMASK) << _IOC_SIZESHIFT); }

UMockdevIoctlData* Resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length) {
  GError* error = nullptr;
  UMockdevIoctlData* resolved = umockdev_ioctl_data_resolve(data, offset, length, &error);
  if (error != nullptr) g_error_free(error);
  return resolved;
}

// A vendor collection with one input report, id 0x71, of `size` bytes in all.
std::vector<uint8_t> ReportDescriptor(std::size_t size) {
  uint16_t const count = static_cast<uint16_t>(size > 0 ? size - 1 : 0);
  return {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x71, 0x75, 0x08,
          0x96, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8), 0x09, 0x01, 0x81, 0x02, 0xC0};
}

}  // namespace

// --- NodeEmulation ---

class NodeEmulation::Call {
 public:
  explicit Call(gpointer self) : emulation_(static_cast<NodeEmulation*>(self)) {
    std::lock_guard lock(emulation_->mutex_);
    ++emulation_->calls_;
  }
  ~Call() {
    std::lock_guard lock(emulation_->mutex_);
    if (--emulation_->calls_ == 0) emulation_->idle_.notify_all();
  }
  Call(Call const&) = delete;
  Call& operator=(Call const&) = delete;

 private:
  NodeEmulation* emulation_;
};

NodeEmulation::NodeEmulation(std::shared_ptr<sim::SimDeviceModel> model)
    : model_(std::move(model)), handler_(UMOCKDEV_IOCTL_BASE(g_object_new(UMOCKDEV_TYPE_IOCTL_BASE, nullptr))) {
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&NodeEmulation::HandleIoctl), this);
  g_signal_connect(handler_, "handle-read", G_CALLBACK(&NodeEmulation::HandleRead), this);
  g_signal_connect(handler_, "handle-write", G_CALLBACK(&NodeEmulation::HandleWrite), this);
  g_signal_connect(handler_, "client-vanished", G_CALLBACK(&NodeEmulation::HandleVanished), this);
}

NodeEmulation::~NodeEmulation() {
  Unplug();
  Disconnect();
  g_object_unref(handler_);
}

void NodeEmulation::Disconnect() {
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return calls_ == 0; });
  }
  g_signal_handlers_disconnect_by_data(handler_, this);
}

void NodeEmulation::Unplug() {
  std::vector<UMockdevIoctlClient*> held;
  {
    std::lock_guard lock(mutex_);
    gone_ = true;
    held.swap(held_);
  }
  for (auto* client : held) {
    Fail(client, ENODEV);
    g_object_unref(client);
  }
}

void NodeEmulation::Hold(UMockdevIoctlClient* client) {
  std::lock_guard lock(mutex_);
  if (gone_) return Fail(client, ENODEV);
  held_.push_back(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
}

void NodeEmulation::Fail(UMockdevIoctlClient* client, int error) { umockdev_ioctl_client_complete(client, -1, error); }

int NodeEmulation::ErrnoOf(TransferStatus status) {
  switch (status) {
    case TransferStatus::kStall:
      return EPIPE;
    case TransferStatus::kTimeout:
      return ETIMEDOUT;
    case TransferStatus::kNoDevice:
      return ENODEV;
    case TransferStatus::kInvalid:
      return EINVAL;
    default:
      return EIO;
  }
}

gboolean NodeEmulation::HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  Call call(self);
  auto* emulation = static_cast<NodeEmulation*>(self);
  {
    std::lock_guard lock(emulation->mutex_);
    if (emulation->gone_ && !emulation->AnswersWhenGone(umockdev_ioctl_client_get_request(client))) {
      Fail(client, ENODEV);
      return TRUE;
    }
  }
  if (!emulation->OnIoctl(client)) Fail(client, ENOTTY);
  return TRUE;
}

gboolean NodeEmulation::HandleRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  Call call(self);
  auto* emulation = static_cast<NodeEmulation*>(self);
  if (!emulation->OnRead(client)) Fail(client, EINVAL);
  return TRUE;
}

gboolean NodeEmulation::HandleWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  Call call(self);
  auto* emulation = static_cast<NodeEmulation*>(self);
  {
    std::lock_guard lock(emulation->mutex_);
    if (emulation->gone_) {
      Fail(client, ENODEV);
      return TRUE;
    }
  }
  if (!emulation->OnWrite(client)) Fail(client, EINVAL);
  return TRUE;
}

void NodeEmulation::HandleVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  Call call(self);
  static_cast<NodeEmulation*>(self)->OnVanished(client);
}

// --- hidraw ---

HidrawEmulation::HidrawEmulation(std::shared_ptr<sim::SimDeviceModel> model) : NodeEmulation(std::move(model)) {
  model_->Attach(this);
}

HidrawEmulation::~HidrawEmulation() { model_->Detach(); }

void HidrawEmulation::EmitInputReport(std::vector<uint8_t> report) {
  std::lock_guard lock(mutex_);
  input_.push_back(std::move(report));
}

bool HidrawEmulation::OnIoctl(UMockdevIoctlClient* client) {
  unsigned long const request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  if (request == HIDIOCGRDESCSIZE || request == HIDIOCGRDESC) {
    auto size = model_->MaxInputReportSize();
    std::vector<uint8_t> descriptor = size ? ReportDescriptor(*size) : std::vector<uint8_t>{0x06, 0x00, 0xFF};
    if (request == HIDIOCGRDESCSIZE) {
      UMockdevIoctlData* out = Resolve(arg, 0, sizeof(int));
      if (out == nullptr) return false;
      int length = static_cast<int>(descriptor.size());
      std::memcpy(out->data, &length, sizeof length);
    } else {
      UMockdevIoctlData* out = Resolve(arg, 0, sizeof(hidraw_report_descriptor));
      if (out == nullptr) return false;
      auto* result = reinterpret_cast<hidraw_report_descriptor*>(out->data);
      result->size = static_cast<uint32_t>(descriptor.size());
      std::copy(descriptor.begin(), descriptor.end(), result->value);
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    return true;
  }
  bool const feature = Command(request) == Command(HIDIOCGFEATURE(0));
  bool const input = Command(request) == Command(HIDIOCGINPUT(0));
  if (!feature && !input) return false;
  std::size_t const length = _IOC_SIZE(request);
  UMockdevIoctlData* buffer = Resolve(arg, 0, length);
  if (buffer == nullptr || length == 0) return false;
  // hidraw keeps byte 0 for the report id; without id the data follows it.
  std::size_t const skip = buffer->data[0] == 0 ? 1 : 0;
  std::vector<uint8_t> report(buffer->data + skip, buffer->data + length);
  if (report.empty()) report.push_back(0);
  TransferStatus status = feature ? model_->OnGetFeatureReport(&report) : model_->OnGetInputReport(&report);
  if (status == TransferStatus::kTimeout) {
    Hold(client);
    return true;
  }
  if (status != TransferStatus::kOk) {
    Fail(client, ErrnoOf(status));
    return true;
  }
  std::copy_n(report.begin(), std::min(report.size(), length - skip), buffer->data + skip);
  umockdev_ioctl_client_complete(client, static_cast<long>(length), 0);
  return true;
}

bool HidrawEmulation::OnWrite(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  if (arg->data_len <= 0) return false;
  std::size_t const skip = arg->data[0] == 0 ? 1 : 0;
  std::vector<uint8_t> report(arg->data + skip, arg->data + arg->data_len);
  TransferStatus status = model_->OnOutputReport(report);
  if (status != TransferStatus::kOk) {
    Fail(client, ErrnoOf(status));
  } else {
    umockdev_ioctl_client_complete(client, arg->data_len, 0);
  }
  return true;
}

bool HidrawEmulation::OnRead(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  std::vector<uint8_t> report;
  {
    std::lock_guard lock(mutex_);
    if (gone_) {
      Fail(client, ENODEV);
      return true;
    }
    if (input_.empty()) {
      // The backend reads without blocking and waits in poll.
      Fail(client, EAGAIN);
      return true;
    }
    report = std::move(input_.front());
    input_.pop_front();
  }
  std::size_t const count = std::min<std::size_t>(report.size(), arg->data_len);
  std::copy_n(report.begin(), count, arg->data);
  umockdev_ioctl_client_complete(client, static_cast<long>(count), 0);
  return true;
}

// --- video4linux ---

bool UvcVideoEmulation::OnIoctl(UMockdevIoctlClient* client) {
  unsigned long const request = umockdev_ioctl_client_get_request(client);
  if (request == VIDIOC_QUERYCAP) return QueryCapabilities(client);
  // The metadata node has no controls: the driver does not know the query there.
  if (request == UVCIOC_CTRL_QUERY && kind_ == Kind::kCapture) return QueryControl(client);
  return false;
}

bool UvcVideoEmulation::QueryCapabilities(UMockdevIoctlClient* client) {
  UMockdevIoctlData* out = Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(v4l2_capability));
  if (out == nullptr) return false;
  v4l2_capability capability{};
  std::strncpy(reinterpret_cast<char*>(capability.driver), "uvcvideo", sizeof capability.driver - 1);
  std::strncpy(reinterpret_cast<char*>(capability.card), "Camera", sizeof capability.card - 1);
  capability.version = 0x060100;
  uint32_t const common = V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
  capability.device_caps = common | (kind_ == Kind::kCapture ? V4L2_CAP_VIDEO_CAPTURE : V4L2_CAP_META_CAPTURE);
  // As the kernel reports it: the capabilities of the whole device, so both
  // nodes name video capture here and only device_caps tells them apart.
  capability.capabilities = common | V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_DEVICE_CAPS;
  std::memcpy(out->data, &capability, sizeof capability);
  umockdev_ioctl_client_complete(client, 0, 0);
  return true;
}

bool UvcVideoEmulation::QueryControl(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  UMockdevIoctlData* query_data = Resolve(arg, 0, sizeof(uvc_xu_control_query));
  if (query_data == nullptr) return false;
  auto* query = reinterpret_cast<uvc_xu_control_query*>(query_data->data);
  UMockdevIoctlData* bytes = Resolve(query_data, offsetof(uvc_xu_control_query, data), query->size);
  if (bytes == nullptr) return false;
  std::vector<uint8_t> data(bytes->data, bytes->data + query->size);
  auto const request = static_cast<UvcRequest>(query->query);
  TransferStatus status = model_->OnUvcRequest(request, query->unit, query->selector, &data);
  if (status == TransferStatus::kTimeout) {
    Hold(client);
    return true;
  }
  if (status != TransferStatus::kOk) {
    Fail(client, ErrnoOf(status));
    return true;
  }
  if (request != UvcRequest::kSetCur) std::copy_n(data.begin(), std::min<std::size_t>(data.size(), query->size), bytes->data);
  umockdev_ioctl_client_complete(client, 0, 0);
  return true;
}

// --- usbfs ---

UsbfsEmulation::~UsbfsEmulation() {
  for (auto& urb : urbs_) g_object_unref(urb.urb);
}

void UsbfsEmulation::Unplug() {
  NodeEmulation::Unplug();
  std::lock_guard lock(mutex_);
  for (auto& urb : urbs_) {
    if (!urb.done) {
      urb.done = true;
      urb.status = -ENODEV;
      urb.actual_length = 0;
    }
  }
}

bool UsbfsEmulation::AnswersWhenGone(unsigned long request) const {
  return request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_DISCARDURB;
}

bool UsbfsEmulation::OnIoctl(UMockdevIoctlClient* client) {
  unsigned long const request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = Resolve(arg, 0, sizeof(uint32_t));
      if (caps == nullptr) return false;
      uint32_t const value = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
      std::memcpy(caps->data, &value, sizeof value);
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case USBDEVFS_GETDRIVER:
      GetDriver(client);
      return true;
    case USBDEVFS_CLAIMINTERFACE:
      Claim(client);
      return true;
    case USBDEVFS_RELEASEINTERFACE:
      Release(client);
      return true;
    case USBDEVFS_DISCONNECT_CLAIM:
      DisconnectClaim(client);
      return true;
    case USBDEVFS_IOCTL:
      DriverIoctl(client);
      return true;
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    case USBDEVFS_SUBMITURB:
      Submit(client);
      return true;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      Reap(client);
      return true;
    case USBDEVFS_DISCARDURB:
      Discard(client);
      return true;
    default:
      return false;
  }
}

void UsbfsEmulation::BindDriver(uint8_t interface, std::string driver) {
  std::lock_guard lock(mutex_);
  drivers_[interface] = std::move(driver);
}

std::vector<uint8_t> UsbfsEmulation::Detached() const {
  std::lock_guard lock(mutex_);
  return detached_;
}

std::vector<uint8_t> UsbfsEmulation::Claimed() const {
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> claimed;
  for (auto const& [interface, owner] : claims_) claimed.push_back(interface);
  return claimed;
}

void UsbfsEmulation::OnVanished(UMockdevIoctlClient* client) {
  std::lock_guard lock(mutex_);
  std::erase_if(claims_, [&](auto const& claim) { return claim.second == client; });
}

void UsbfsEmulation::GetDriver(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_getdriver));
  if (arg == nullptr) return Fail(client, EFAULT);
  auto* query = reinterpret_cast<usbdevfs_getdriver*>(arg->data);
  std::string driver;
  {
    std::lock_guard lock(mutex_);
    auto const interface = static_cast<uint8_t>(query->interface);
    if (claims_.contains(interface)) {
      driver = "usbfs";
    } else if (auto bound = drivers_.find(interface); bound != drivers_.end()) {
      driver = bound->second;
    }
  }
  if (driver.empty()) return Fail(client, ENODATA);
  std::strncpy(query->driver, driver.c_str(), sizeof query->driver - 1);
  umockdev_ioctl_client_complete(client, 0, 0);
}

int UsbfsEmulation::ClaimLocked(UMockdevIoctlClient* client, uint8_t interface) {
  if (auto claim = claims_.find(interface); claim != claims_.end()) return claim->second == client ? 0 : EBUSY;
  if (drivers_.contains(interface)) return EBUSY;
  claims_[interface] = client;
  return 0;
}

void UsbfsEmulation::DetachLocked(uint8_t interface) {
  detached_drivers_[interface] = drivers_.at(interface);
  drivers_.erase(interface);
  detached_.push_back(interface);
}

void UsbfsEmulation::Claim(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(unsigned int));
  if (arg == nullptr) return Fail(client, EFAULT);
  unsigned int interface = 0;
  std::memcpy(&interface, arg->data, sizeof interface);
  std::lock_guard lock(mutex_);
  int const error = ClaimLocked(client, static_cast<uint8_t>(interface));
  if (error != 0) return Fail(client, error);
  umockdev_ioctl_client_complete(client, 0, 0);
}

void UsbfsEmulation::Release(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(unsigned int));
  if (arg == nullptr) return Fail(client, EFAULT);
  unsigned int interface = 0;
  std::memcpy(&interface, arg->data, sizeof interface);
  std::lock_guard lock(mutex_);
  auto claim = claims_.find(static_cast<uint8_t>(interface));
  if (claim == claims_.end() || claim->second != client) return Fail(client, EINVAL);
  claims_.erase(claim);
  umockdev_ioctl_client_complete(client, 0, 0);
}

void UsbfsEmulation::DisconnectClaim(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg =
      Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_disconnect_claim));
  if (arg == nullptr) return Fail(client, EFAULT);
  auto const* request = reinterpret_cast<usbdevfs_disconnect_claim const*>(arg->data);
  auto const interface = static_cast<uint8_t>(request->interface);
  std::string const named(request->driver, strnlen(request->driver, sizeof request->driver));
  std::lock_guard lock(mutex_);
  if (auto claim = claims_.find(interface); claim != claims_.end() && claim->second != client) {
    return Fail(client, EBUSY);
  }
  if (auto bound = drivers_.find(interface); bound != drivers_.end()) {
    bool const spared = ((request->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && bound->second != named) ||
                        ((request->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && bound->second == named);
    if (spared) return Fail(client, EBUSY);
    DetachLocked(interface);
  }
  int const error = ClaimLocked(client, interface);
  if (error != 0) return Fail(client, error);
  umockdev_ioctl_client_complete(client, 0, 0);
}

void UsbfsEmulation::DriverIoctl(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_ioctl));
  if (arg == nullptr) return Fail(client, EFAULT);
  auto const* request = reinterpret_cast<usbdevfs_ioctl const*>(arg->data);
  auto const interface = static_cast<uint8_t>(request->ifno);
  std::lock_guard lock(mutex_);
  if (request->ioctl_code == USBDEVFS_DISCONNECT) {
    if (!drivers_.contains(interface)) return Fail(client, ENODATA);
    DetachLocked(interface);
  } else if (request->ioctl_code == USBDEVFS_CONNECT) {
    if (claims_.contains(interface)) return Fail(client, EBUSY);
    if (auto detached = detached_drivers_.find(interface); detached != detached_drivers_.end()) {
      drivers_[interface] = detached->second;
      detached_drivers_.erase(detached);
    }
  } else {
    return Fail(client, ENOTTY);
  }
  umockdev_ioctl_client_complete(client, 0, 0);
}

void UsbfsEmulation::Submit(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  UMockdevIoctlData* urb_data = Resolve(arg, 0, sizeof(usbdevfs_urb));
  if (urb_data == nullptr) {
    Fail(client, EFAULT);
    return;
  }
  auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
  UMockdevIoctlData* buffer =
      urb->buffer_length > 0 ? Resolve(urb_data, offsetof(usbdevfs_urb, buffer), urb->buffer_length) : nullptr;
  if ((buffer == nullptr && urb->buffer_length > 0) || urb->buffer_length < 0 ||
      (urb->type != USBDEVFS_URB_TYPE_CONTROL && urb->type != USBDEVFS_URB_TYPE_BULK)) {
    Fail(client, EINVAL);
    return;
  }
  Urb pending{static_cast<UMockdevIoctlData*>(g_object_ref(urb_data)), buffer};
  Run(pending);
  {
    std::lock_guard lock(mutex_);
    urbs_.push_back(pending);
  }
  umockdev_ioctl_client_complete(client, 0, 0);
}

bool UsbfsEmulation::Run(Urb& pending) {
  auto* urb = reinterpret_cast<usbdevfs_urb*>(pending.urb->data);
  uint8_t* bytes = pending.buffer != nullptr ? pending.buffer->data : nullptr;
  int const length = urb->buffer_length;
  TransferStatus status = TransferStatus::kStall;
  int actual = 0;
  if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
    if (length < 8) {
      pending.done = true;
      pending.status = -EINVAL;
      return true;
    }
    uint8_t const request_type = bytes[0];
    uint16_t const value = bytes[2] | (bytes[3] << 8);
    uint16_t const index = bytes[4] | (bytes[5] << 8);
    uint16_t const data_length = std::min<int>(bytes[6] | (bytes[7] << 8), length - 8);
    // Class requests to an interface: the UVC requests of the controller.
    if ((request_type & 0x7F) == 0x21) {
      std::vector<uint8_t> data(bytes + 8, bytes + 8 + data_length);
      status = model_->OnUvcRequest(static_cast<UvcRequest>(bytes[1]), static_cast<uint8_t>(index >> 8),
                                    static_cast<uint8_t>(value >> 8), &data);
      if (status == TransferStatus::kOk && (request_type & 0x80) != 0) {
        actual = static_cast<int>(std::min<std::size_t>(data.size(), data_length));
        std::copy_n(data.begin(), actual, bytes + 8);
      } else if (status == TransferStatus::kOk) {
        actual = data_length;
      }
    }
  } else if ((urb->endpoint & 0x80) == 0) {
    status = model_->OnBulkWrite({bytes, static_cast<std::size_t>(length)});
    if (status == TransferStatus::kOk) actual = length;
  } else {
    std::vector<uint8_t> data;
    status = model_->OnBulkRead(static_cast<std::size_t>(length), &data);
    if (status == TransferStatus::kTimeout) return false;  // waits for data, a discard or an unplug
    if (status == TransferStatus::kOk) {
      actual = static_cast<int>(std::min<std::size_t>(data.size(), length));
      std::copy_n(data.begin(), actual, bytes);
    }
  }
  pending.done = true;
  pending.status = status == TransferStatus::kOk ? 0 : -ErrnoOf(status);
  pending.actual_length = actual;
  return true;
}

void UsbfsEmulation::RetryPending() {
  for (auto& urb : urbs_) {
    if (!urb.done) Run(urb);
  }
}

void UsbfsEmulation::Reap(UMockdevIoctlClient* client) {
  Urb done;
  {
    std::lock_guard lock(mutex_);
    if (!gone_) RetryPending();
    auto it = std::find_if(urbs_.begin(), urbs_.end(), [](Urb const& urb) { return urb.done; });
    if (it == urbs_.end()) {
      Fail(client, gone_ ? ENODEV : EAGAIN);
      return;
    }
    done = *it;
    urbs_.erase(it);
  }
  auto* urb = reinterpret_cast<usbdevfs_urb*>(done.urb->data);
  urb->status = done.status;
  urb->actual_length = done.actual_length;
  UMockdevIoctlData* slot = Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*));
  if (slot == nullptr || !umockdev_ioctl_data_set_ptr(slot, 0, done.urb)) {
    Fail(client, EFAULT);
  } else {
    umockdev_ioctl_client_complete(client, 0, 0);
  }
  g_object_unref(done.urb);
}

void UsbfsEmulation::Discard(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  gulong address = 0;
  std::memcpy(&address, arg->data, std::min<std::size_t>(sizeof address, arg->data_len));
  std::lock_guard lock(mutex_);
  for (auto& urb : urbs_) {
    if (!urb.done && urb.urb->client_addr == address) {
      urb.done = true;
      urb.status = -ENOENT;
      urb.actual_length = 0;
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    }
  }
  Fail(client, EINVAL);
}

}  // namespace device::testing
