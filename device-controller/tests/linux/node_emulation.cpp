/*
 * Emulates hidraw, UVC video and usbfs device nodes for umockdev clients, answering their ioctls,
 * reads and writes from a sim::SimDeviceModel. NodeEmulation connects the umockdev signals to
 * static handlers that count each call in progress, fail most requests with ENODEV once the node
 * is unplugged, and pass the rest to the subclass's OnIoctl, OnRead, OnWrite or OnVanished. When
 * the model answers with a timeout, the client is held unanswered until Unplug fails it with
 * ENODEV. Hidraw input reports travel through a pseudo-terminal, one at a time, to reads that each
 * run on their own thread. Usbfs keeps submitted URBs in a list that each reap runs again and
 * hands back once done.
 */
#include "node_emulation.h"

#include <linux/hidraw.h>
#include <linux/usb/video.h>
#include <linux/usbdevice_fs.h>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <span>
#include <stdexcept>

namespace device::testing {

using platform::TransferStatus;
using platform::UvcRequest;

namespace {

// The value part of an ioctl number, without the length bits.
unsigned long Command(unsigned long request) { return request & ~(static_cast<unsigned long>(_IOC_SIZEMASK) << _IOC_SIZESHIFT); }

// The GError is freed and dropped, so callers see only the returned pointer; every caller here
// treats null as a client buffer it cannot reach.
UMockdevIoctlData* Resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length) {
  GError* error = nullptr;
  UMockdevIoctlData* resolved = umockdev_ioctl_data_resolve(data, offset, length, &error);
  if (error != nullptr) g_error_free(error);
  return resolved;
}

// hidraw's answer to a read once the device has left and the reader's queue
// is empty; writes and ioctls get ENODEV.
constexpr int kGoneReadError = EIO;

// A vendor collection with one input report, id 0x71, of `size` bytes in all;
// without a size, the usage page alone. Usages fill it up to `length` bytes.
std::vector<uint8_t> ReportDescriptor(std::optional<std::size_t> size, std::size_t length) {
  // The size is stored less one, low byte first: a size of 64 gives 63, stored as 0x3F then 0x00.
  // A size of 0 gives 0 rather than wrapping around.
  uint16_t const count = static_cast<uint16_t>(size.value_or(1) > 0 ? size.value_or(1) - 1 : 0);
  std::vector<uint8_t> descriptor = {0x06, 0x00, 0xFF};
  if (size) {
    descriptor.insert(descriptor.end(), {0x09, 0x01, 0xA1, 0x01, 0x85, 0x71, 0x75, 0x08, 0x96,
                                         static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8), 0x09,
                                         0x01, 0x81, 0x02, 0xC0});
  }
  // A requested length no larger than the built descriptor leaves it as built, so
  // descriptor_length can only make the descriptor longer.
  if (length <= descriptor.size()) return descriptor;
  std::size_t const missing = length - descriptor.size();
  std::vector<uint8_t> filler;
  // For a 19-byte descriptor and length 24, five bytes are missing: two pairs give four and the
  // odd byte adds the fifth. The filler goes in at index 3, after the first three bytes.
  for (std::size_t i = 0; i + 1 < missing; i += 2) filler.insert(filler.end(), {0x09, 0x01});
  if (missing % 2 != 0) filler.push_back(0x08);  // a usage without data
  descriptor.insert(descriptor.begin() + 3, filler.begin(), filler.end());
  return descriptor;
}

// Calls `visit` with each descriptor of a whole configuration descriptor, in
// order, until it returns true or the bytes end; a descriptor whose length
// byte runs past the end is not visited.
template <typename Visit>
void ForEachDescriptor(std::vector<uint8_t> const& configuration, Visit visit) {
  // Two bytes are needed to read a descriptor's length and type; a zero length byte ends the walk,
  // since the offset could never move past it.
  for (std::size_t offset = 0; offset + 2 <= configuration.size() && configuration[offset] != 0;
       offset += configuration[offset]) {
    // A truncated last descriptor ends the walk without a visit.
    if (offset + configuration[offset] > configuration.size()) return;
    if (visit(std::span<uint8_t const>(configuration.data() + offset, configuration[offset]))) return;
  }
}

}  // namespace

// --- NodeEmulation ---

class NodeEmulation::Call {
 public:
  // Counts a handler call in progress for as long as the object lives; Disconnect waits until the
  // count is zero.
  explicit Call(gpointer self) : emulation_(static_cast<NodeEmulation*>(self)) {
    std::lock_guard lock(emulation_->mutex_);
    ++emulation_->calls_;
  }
  ~Call() {
    std::lock_guard lock(emulation_->mutex_);
    // The last call to finish wakes whoever waits in Disconnect.
    if (--emulation_->calls_ == 0) emulation_->idle_.notify_all();
  }
  Call(Call const&) = delete;
  Call& operator=(Call const&) = delete;

 private:
  NodeEmulation* emulation_;
};

// The ioctl base is created here with one reference, which the destructor drops. Every signal gets
// this object as user data, which is how the static handlers find it and how Disconnect finds them
// again.
NodeEmulation::NodeEmulation(std::shared_ptr<sim::SimDeviceModel> model)
    : model_(std::move(model)), handler_(UMOCKDEV_IOCTL_BASE(g_object_new(UMOCKDEV_TYPE_IOCTL_BASE, nullptr))) {
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&NodeEmulation::HandleIoctl), this);
  g_signal_connect(handler_, "handle-read", G_CALLBACK(&NodeEmulation::HandleRead), this);
  g_signal_connect(handler_, "handle-write", G_CALLBACK(&NodeEmulation::HandleWrite), this);
  g_signal_connect(handler_, "client-vanished", G_CALLBACK(&NodeEmulation::HandleVanished), this);
}

// Unplug first, so every held client gets ENODEV; then wait for calls in progress before removing
// the handlers and dropping the ioctl base. Inside a base destructor, the Unplug call runs
// NodeEmulation's own version.
NodeEmulation::~NodeEmulation() {
  Unplug();
  Disconnect();
  g_object_unref(handler_);
}

// The wait happens before the handlers are removed, so no handler still uses this object once they
// are gone.
void NodeEmulation::Disconnect() {
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return calls_ == 0; });
  }
  g_signal_handlers_disconnect_by_data(handler_, this);
}

// Sets gone_ and takes the held clients under the lock, then fails them outside it. Each
// g_object_unref drops the reference Hold took.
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

// A client held here gets no answer until Unplug. One that arrives after the unplug fails at once,
// so it can never be held forever.
void NodeEmulation::Hold(UMockdevIoctlClient* client) {
  std::lock_guard lock(mutex_);
  if (gone_) return Fail(client, ENODEV);
  held_.push_back(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
}

void NodeEmulation::Fail(UMockdevIoctlClient* client, int error) { umockdev_ioctl_client_complete(client, -1, error); }

// Any other status, kError among them, gives EIO. Callers pass only statuses other than kOk.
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

// Returns TRUE in every case, so each request is answered here. After an unplug, only the requests
// a subclass names in AnswersWhenGone reach it; a request OnIoctl does not know fails with ENOTTY.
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

// Reads are not checked against gone_ here; OnRead decides what a read gets after an unplug.
gboolean NodeEmulation::HandleRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  Call call(self);
  auto* emulation = static_cast<NodeEmulation*>(self);
  if (!emulation->OnRead(client)) Fail(client, EINVAL);
  return TRUE;
}

// Unlike reads, writes after an unplug fail with ENODEV before the subclass sees them.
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

HidrawEmulation::HidrawEmulation(std::shared_ptr<sim::SimDeviceModel> model, std::size_t descriptor_length)
    : NodeEmulation(std::move(model)), descriptor_length_(descriptor_length) {
  // The pseudo-terminal carries input reports: they are written to the master end. Raw mode lets
  // the bytes pass unchanged, and without a terminal the constructor throws.
  char name[PATH_MAX] = {};
  if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
    throw std::runtime_error("no terminal for a hidraw node");
  }
  terminal_ = name;
  termios raw{};
  ::tcgetattr(slave_, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave_, TCSANOW, &raw);
  // A nonblocking master means the write in OfferFrontLocked, made while mutex_ is held, fails
  // instead of waiting.
  for (int fd : {master_, slave_}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  // The model is attached only once the terminal is ready, because EmitInputReport writes to it.
  model_->Attach(this);
}

// Detach comes first, so the model stops emitting reports; Unplug closes the master and fails held
// clients. Every reader thread is joined before slave_ closes.
HidrawEmulation::~HidrawEmulation() {
  model_->Detach();
  Unplug();
  JoinReaders(true);
  ::close(slave_);
}

// Closing the master under the lock makes OfferFrontLocked see -1 and stop offering reports.
void HidrawEmulation::Unplug() {
  NodeEmulation::Unplug();
  std::lock_guard lock(mutex_);
  // Closing the other end hangs the terminal up.
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

// Counts every read, including reads that failed after an unplug.
int HidrawEmulation::Reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

// Reports that arrive after an unplug are dropped; others are queued in order and offered if the
// terminal holds none.
void HidrawEmulation::EmitInputReport(std::vector<uint8_t> report) {
  std::lock_guard lock(mutex_);
  if (gone_) return;
  input_.push_back(std::move(report));
  OfferFrontLocked();
}

// Keeps at most one report in the terminal, tracked by front_offered_, so each read takes exactly
// one report. The caller holds mutex_. An 8-byte report whose write returns 8 is marked offered; a
// write that returns -1 leaves it unmarked.
void HidrawEmulation::OfferFrontLocked() {
  if (front_offered_ || input_.empty() || master_ < 0) return;
  auto const& front = input_.front();
  // An empty terminal takes a whole report; a failed write is tried again
  // with the next report or read.
  front_offered_ = ::write(master_, front.data(), front.size()) == static_cast<ssize_t>(front.size());
}

// The descriptor is rebuilt for each request from the model's largest input report, so the size
// query and the descriptor query agree while that size stays the same.
bool HidrawEmulation::OnIoctl(UMockdevIoctlClient* client) {
  unsigned long const request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  if (request == HIDIOCGRDESCSIZE || request == HIDIOCGRDESC) {
    std::vector<uint8_t> const descriptor = ReportDescriptor(model_->MaxInputReportSize(), descriptor_length_);
    if (request == HIDIOCGRDESCSIZE) {
      UMockdevIoctlData* out = Resolve(arg, 0, sizeof(int));
      if (out == nullptr) return false;
      int length = static_cast<int>(descriptor.size());
      std::memcpy(out->data, &length, sizeof length);
    } else {
      // The caller's size field is read from the client's struct; bytes are copied only up to it.
      UMockdevIoctlData* out = Resolve(arg, 0, sizeof(hidraw_report_descriptor));
      if (out == nullptr) return false;
      auto* result = reinterpret_cast<hidraw_report_descriptor*>(out->data);
      // The kernel takes at most HID_MAX_DESCRIPTOR_SIZE - 1 bytes, although
      // a descriptor may be one byte longer, and leaves `size` as it was.
      if (result->size > HID_MAX_DESCRIPTOR_SIZE - 1) {
        // The request is answered with an error, so true tells the caller not to add ENOTTY.
        Fail(client, EINVAL);
        return true;
      }
      // A 19-byte descriptor and a caller size of 4096 copies 19 bytes; a caller size of 10 copies
      // 10.
      std::copy_n(descriptor.begin(), std::min<std::size_t>(descriptor.size(), result->size), result->value);
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    return true;
  }
  // Command drops the length bits, so feature and input requests match whatever buffer length the
  // caller encoded.
  bool const feature = Command(request) == Command(HIDIOCGFEATURE(0));
  bool const input = Command(request) == Command(HIDIOCGINPUT(0));
  if (!feature && !input) return false;
  std::size_t const length = _IOC_SIZE(request);
  // hidraw wants the report id and at least one byte more.
  if (length < 2) {
    Fail(client, EINVAL);
    return true;
  }
  UMockdevIoctlData* buffer = Resolve(arg, 0, length);
  if (buffer == nullptr) return false;
  // hidraw keeps byte 0 for the report id; without id the data follows it.
  std::size_t const skip = buffer->data[0] == 0 ? 1 : 0;
  std::vector<uint8_t> report(buffer->data + skip, buffer->data + length);
  // The report vector starts as long as the buffer; the model may resize it to the length of its
  // answer.
  TransferStatus status = feature ? model_->OnGetFeatureReport(&report) : model_->OnGetInputReport(&report);
  // A timeout holds the client until an unplug, and the ioctl gets no answer before then.
  if (status == TransferStatus::kTimeout) {
    Hold(client);
    return true;
  }
  if (status != TransferStatus::kOk) {
    Fail(client, ErrnoOf(status));
    return true;
  }
  // The answer is as long as the device's report, which may be shorter than
  // the buffer; the id byte kept for a report without id counts.
  std::size_t const answered = std::min(report.size(), length - skip);
  std::copy_n(report.begin(), answered, buffer->data + skip);
  umockdev_ioctl_client_complete(client, static_cast<long>(answered + skip), 0);
  return true;
}

// A leading 0 is taken as no report id and is not passed to the model, yet the client is told the
// full length: a 9-byte write that starts with 0 gives the model 8 bytes and returns 9.
bool HidrawEmulation::OnWrite(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  if (arg->data_len < 2) {
    Fail(client, EINVAL);
    return true;
  }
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

// After an unplug, a read fails with kGoneReadError. Otherwise each read gets its own thread,
// because executing it waits until the terminal has data, and the handler itself returns at once.
bool HidrawEmulation::OnRead(UMockdevIoctlClient* client) {
  {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (gone_) {
      Fail(client, kGoneReadError);
      return true;
    }
  }
  // Finished threads are joined first, so readers_ does not grow with every read.
  JoinReaders(false);
  // The thread keeps its own client reference and drops it when done; finished is set last, so a
  // joiner sees it only after the thread's work is over.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto* held = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
  // readers_mutex_ is separate from mutex_, which RunRead takes; a thread holding mutex_ never
  // waits on readers_mutex_.
  std::lock_guard lock(readers_mutex_);
  readers_.push_back({std::thread([this, held, finished] {
                        RunRead(held);
                        g_object_unref(held);
                        *finished = true;
                      }),
                      finished});
  return true;
}

// The client's own read runs here and blocks until the terminal has a report. An error means the
// client left; it is not completed.
void HidrawEmulation::RunRead(UMockdevIoctlClient* client) {
  int client_errno = 0;
  GError* error = nullptr;
  int const got = umockdev_ioctl_client_execute(client, &client_errno, &error);
  if (error != nullptr) {
    // The client is gone.
    g_error_free(error);
    return;
  }
  std::lock_guard lock(mutex_);
  if (got > 0) {
    // The client took the report in front; a shorter read drops the rest of
    // it, as hidraw does.
    if (!input_.empty()) {
      // A 64-byte report read with a 16-byte buffer flushes the other 48 bytes, so the next read
      // starts at the next report.
      if (static_cast<std::size_t>(got) < input_.front().size()) ::tcflush(slave_, TCIFLUSH);
      input_.pop_front();
    }
    // The report in front is gone from the terminal, so the next queued one may be offered before
    // the client is answered.
    front_offered_ = false;
    OfferFrontLocked();
    umockdev_ioctl_client_complete(client, got, 0);
  } else {
    // After an unplug, a failed read reports kGoneReadError rather than the client's own errno.
    Fail(client, gone_ ? kGoneReadError : client_errno);
  }
}

// With all set, every reader is taken; otherwise only finished ones. Joining happens outside
// readers_mutex_, so OnRead can add readers while a join waits.
void HidrawEmulation::JoinReaders(bool all) {
  std::vector<Reader> done;
  {
    std::lock_guard lock(readers_mutex_);
    auto const keep = std::partition(readers_.begin(), readers_.end(),
                                     [&](Reader const& reader) { return !all && !*reader.finished; });
    std::move(keep, readers_.end(), std::back_inserter(done));
    readers_.erase(keep, readers_.end());
  }
  for (auto& reader : done) reader.thread.join();
}

// --- video4linux ---

bool UvcVideoEmulation::OnIoctl(UMockdevIoctlClient* client) {
  unsigned long const request = umockdev_ioctl_client_get_request(client);
  if (request == VIDIOC_QUERYCAP) return QueryCapabilities(client);
  // The metadata node has no controls: the driver does not know the query there.
  if (request == UVCIOC_CTRL_QUERY && kind_ == Kind::kCapture) return QueryControl(client);
  return false;
}

// The struct starts zeroed and strncpy copies at most size - 1 bytes, so both names stay
// NUL-terminated. The whole struct overwrites the client's.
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

// Looks through every configuration for an extension unit with this id; a type-4 descriptor sets
// video_control from its bytes 5 and 6, and only unit descriptors after a matching one count.
// Selector 0 never matches, since its bit number would wrap around.
bool UvcVideoEmulation::DeclaresControl(uint8_t unit, uint8_t selector) const {
  auto descriptors = model_->Descriptors();
  if (!descriptors || selector == 0) return false;
  bool declared = false;
  for (auto const& configuration : descriptors->configurations) {
    bool video_control = false;
    ForEachDescriptor(configuration, [&](std::span<uint8_t const> descriptor) {
      if (descriptor[1] == 4 && descriptor.size() >= 9) video_control = descriptor[5] == 14 && descriptor[6] == 1;
      // An extension unit: id, GUID, number of controls, the input pins and
      // the bitmap of its controls, bit 0 for selector 1.
      if (!video_control || descriptor[1] != 0x24 || descriptor.size() < 22 || descriptor[2] != 6 ||
          descriptor[3] != unit) {
        return false;
      }
      // With one input pin the bitmap size is at 23 and the bitmap starts at 24; selector 10 then
      // needs byte 25, bit 1, and a bitmap at least 2 bytes long.
      std::size_t const bitmap_size_at = 22 + descriptor[21];
      if (bitmap_size_at >= descriptor.size()) return false;
      std::size_t const byte = bitmap_size_at + 1 + (selector - 1) / 8;
      declared = (selector - 1) / 8 < descriptor[bitmap_size_at] && byte < descriptor.size() &&
                 (descriptor[byte] >> ((selector - 1) % 8)) & 1;
      // The walk stops at the first unit with this id, whether or not its bitmap names the
      // selector.
      return true;
    });
    if (declared) return true;
  }
  return false;
}

// Answers from the cache when it can; otherwise asks the model for the length and then the
// capability byte, and caches only a full success, so a timeout or error is asked again next time.
TransferStatus UvcVideoEmulation::LearnControl(uint8_t unit, uint8_t selector, ControlInfo* info) {
  {
    std::lock_guard lock(mutex_);
    if (auto known = controls_.find({unit, selector}); known != controls_.end()) {
      *info = known->second;
      return TransferStatus::kOk;
    }
  }
  // The model must answer GET_LEN with exactly 2 bytes, low byte first, and GET_INFO with exactly
  // 1: an answer of 0x04, 0x01 gives a size of 260.
  std::vector<uint8_t> length(2);
  std::vector<uint8_t> capabilities(1);
  TransferStatus status = model_->OnUvcRequest(UvcRequest::kGetLen, unit, selector, &length);
  if (status == TransferStatus::kOk) status = model_->OnUvcRequest(UvcRequest::kGetInfo, unit, selector, &capabilities);
  if (status != TransferStatus::kOk) return status;
  if (length.size() != 2 || capabilities.size() != 1) return TransferStatus::kError;
  info->size = static_cast<uint16_t>(length[0] | length[1] << 8);
  info->capabilities = capabilities[0];
  // The lock is not held while the model is asked, so two callers may both ask; emplace keeps the
  // first answer.
  std::lock_guard lock(mutex_);
  controls_.emplace(std::pair{unit, selector}, *info);
  return TransferStatus::kOk;
}

// Returns 0 or an errno, checked in this order: an unknown query gives EINVAL, a wrong size
// ENOBUFS, a missing capability bit EBADRQC. For a control of size 4, GET_CUR with size 2 gives
// ENOBUFS. GET_LEN must use size 2 and GET_INFO size 1, whatever the control's size.
int UvcVideoEmulation::Refusal(uvc_xu_control_query const& query, ControlInfo const& info) {
  std::size_t size = info.size;
  uint8_t needed = 0;
  switch (query.query) {
    case UVC_GET_LEN:
      size = 2;
      break;
    case UVC_GET_INFO:
      size = 1;
      break;
    case UVC_GET_CUR:
      needed = UVC_CONTROL_CAP_GET;
      break;
    case UVC_SET_CUR:
      needed = UVC_CONTROL_CAP_SET;
      break;
    case UVC_GET_MIN:
    case UVC_GET_MAX:
    case UVC_GET_RES:
    case UVC_GET_DEF:
      break;
    default:
      return EINVAL;
  }
  if (query.size != size) return ENOBUFS;
  if ((info.capabilities & needed) != needed) return EBADRQC;
  return 0;
}

// An undeclared control, or one the model cannot describe, gives ENOENT. A timeout, whether
// learning the control or running the request, holds the client until an unplug.
bool UvcVideoEmulation::QueryControl(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  UMockdevIoctlData* query_data = Resolve(arg, 0, sizeof(uvc_xu_control_query));
  if (query_data == nullptr) return false;
  auto* query = reinterpret_cast<uvc_xu_control_query*>(query_data->data);
  // The driver knows the controls from the descriptors and asks the camera
  // about no other.
  if (!DeclaresControl(query->unit, query->selector)) {
    Fail(client, ENOENT);
    return true;
  }
  ControlInfo info;
  TransferStatus const learned = LearnControl(query->unit, query->selector, &info);
  if (learned == TransferStatus::kTimeout) {
    Hold(client);
    return true;
  }
  if (learned != TransferStatus::kOk) {
    Fail(client, ENOENT);
    return true;
  }
  if (int const error = Refusal(*query, info); error != 0) {
    Fail(client, error);
    return true;
  }
  // The data pointer inside the query is resolved as a nested buffer at its offset; a zero size
  // resolves nothing.
  UMockdevIoctlData* bytes =
      query->size > 0 ? Resolve(query_data, offsetof(uvc_xu_control_query, data), query->size) : nullptr;
  if (query->size > 0 && bytes == nullptr) {
    Fail(client, EFAULT);
    return true;
  }
  std::vector<uint8_t> data(query->size);
  if (bytes != nullptr) std::copy_n(bytes->data, query->size, data.begin());
  // The query code is passed on unchanged as a UvcRequest.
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
  // Only get requests copy the model's answer back; SET_CUR leaves the client's bytes as they
  // were.
  if (request != UvcRequest::kSetCur && bytes != nullptr) {
    std::copy_n(data.begin(), std::min<std::size_t>(data.size(), query->size), bytes->data);
  }
  umockdev_ioctl_client_complete(client, 0, 0);
  return true;
}

// --- usbfs ---

UsbfsEmulation::~UsbfsEmulation() {
  for (auto& urb : urbs_) g_object_unref(urb.urb);
}

// Every URB not yet done ends with -ENODEV and no data, so a reap after the unplug, which
// AnswersWhenGone lets through, still hands it back.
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

// The capability word is fixed. Setting an interface, clearing a halt and resetting an endpoint
// succeed with no checks and change nothing.
bool UsbfsEmulation::OnIoctl(UMockdevIoctlClient* client) {
  unsigned long const request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = Resolve(arg, 0, sizeof(uint32_t));
      if (caps == nullptr) return false;
      uint32_t const value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                             USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_MMAP | USBDEVFS_CAP_DROP_PRIVILEGES |
                             USBDEVFS_CAP_CONNINFO_EX | USBDEVFS_CAP_SUSPEND | USBDEVFS_CAP_BULK_SCATTER_GATHER;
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
      SetConfiguration(client);
      return true;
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

// Marks a kernel driver as bound to an interface, replacing any earlier one; a bound interface
// cannot be claimed until it is detached.
void UsbfsEmulation::BindDriver(uint8_t interface, std::string driver) {
  std::lock_guard lock(mutex_);
  drivers_[interface] = std::move(driver);
}

// Interfaces in the order they were detached; repeats are kept.
std::vector<uint8_t> UsbfsEmulation::Detached() const {
  std::lock_guard lock(mutex_);
  return detached_;
}

std::vector<uint8_t> UsbfsEmulation::Reattached() const {
  std::lock_guard lock(mutex_);
  return reattached_;
}

std::vector<uint8_t> UsbfsEmulation::Claimed() const {
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> claimed;
  for (auto const& [interface, owner] : claims_) claimed.push_back(interface);
  return claimed;
}

// A departed client loses every claim, so others can claim those interfaces.
void UsbfsEmulation::OnVanished(UMockdevIoctlClient* client) {
  std::lock_guard lock(mutex_);
  std::erase_if(claims_, [&](auto const& claim) { return claim.second == client; });
}

// A claim by any client reports usbfs before a bound driver; an interface with neither gives
// ENODATA. The interface number is cut to 8 bits.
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

// Returns 0 or EBUSY. Claiming again as the same owner succeeds and changes nothing; another owner
// or a bound driver gives EBUSY.
int UsbfsEmulation::ClaimLocked(UMockdevIoctlClient* client, uint8_t interface) {
  if (auto claim = claims_.find(interface); claim != claims_.end()) return claim->second == client ? 0 : EBUSY;
  if (drivers_.contains(interface)) return EBUSY;
  claims_[interface] = client;
  return 0;
}

// Needs a bound driver, as drivers_.at throws otherwise; each caller checks first. The driver is
// remembered so CONNECT can bind it again.
void UsbfsEmulation::DetachLocked(uint8_t interface) {
  detached_drivers_[interface] = drivers_.at(interface);
  drivers_.erase(interface);
  detached_.push_back(interface);
}

// On failure the client has already been answered with EFAULT, so callers just return.
std::optional<unsigned int> UsbfsEmulation::UnsignedArgument(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(unsigned int));
  if (arg == nullptr) {
    Fail(client, EFAULT);
    return std::nullopt;
  }
  unsigned int value = 0;
  std::memcpy(&value, arg->data, sizeof value);
  return value;
}

void UsbfsEmulation::Claim(UMockdevIoctlClient* client) {
  auto const interface = UnsignedArgument(client);
  if (!interface) return;
  std::lock_guard lock(mutex_);
  int const error = ClaimLocked(client, static_cast<uint8_t>(*interface));
  if (error != 0) return Fail(client, error);
  umockdev_ioctl_client_complete(client, 0, 0);
}

// Only the owner can release a claim; anyone else, or an unclaimed interface, gets EINVAL.
void UsbfsEmulation::Release(UMockdevIoctlClient* client) {
  auto const interface = UnsignedArgument(client);
  if (!interface) return;
  std::lock_guard lock(mutex_);
  auto claim = claims_.find(static_cast<uint8_t>(*interface));
  if (claim == claims_.end() || claim->second != client) return Fail(client, EINVAL);
  claims_.erase(claim);
  umockdev_ioctl_client_complete(client, 0, 0);
}

// The driver name is read with strnlen, so a name filling the whole field needs no terminator.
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
    // With the bound driver named uvcvideo, IF_DRIVER with that name detaches it, while IF_DRIVER
    // with another name gives EBUSY; EXCEPT_DRIVER works the other way round. With neither flag,
    // any bound driver is detached.
    bool const spared = ((request->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && bound->second != named) ||
                        ((request->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && bound->second == named);
    if (spared) return Fail(client, EBUSY);
    DetachLocked(interface);
  }
  int const error = ClaimLocked(client, interface);
  if (error != 0) return Fail(client, error);
  umockdev_ioctl_client_complete(client, 0, 0);
}

// DISCONNECT needs a bound driver. CONNECT fails while the interface is claimed, and binds again
// only a driver detached earlier; with none recorded it succeeds and changes nothing.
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
      reattached_.push_back(interface);
    }
  } else {
    return Fail(client, ENOTTY);
  }
  umockdev_ioctl_client_complete(client, 0, 0);
}

// Refused while any interface is claimed or has a driver. The value, cut to 8 bits, chooses the
// configuration InterfaceOfEndpoint searches.
void UsbfsEmulation::SetConfiguration(UMockdevIoctlClient* client) {
  auto const value = UnsignedArgument(client);
  if (!value) return;
  std::lock_guard lock(mutex_);
  if (!claims_.empty() || !drivers_.empty()) return Fail(client, EBUSY);
  configuration_ = static_cast<uint8_t>(*value);
  umockdev_ioctl_client_complete(client, 0, 0);
}

// The data buffer is resolved as a nested buffer at the buffer field's offset. Only control and
// bulk URBs are taken, and a control URB needs the 8 setup bytes.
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
      (urb->type != USBDEVFS_URB_TYPE_CONTROL && urb->type != USBDEVFS_URB_TYPE_BULK) ||
      (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length < 8)) {
    Fail(client, EINVAL);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (int const error = CheckUseLocked(client, *urb, buffer != nullptr ? buffer->data : nullptr); error != 0) {
      Fail(client, error);
      return;
    }
  }
  // The URB keeps a reference to the client's struct until it is reaped or this object goes. The
  // submit succeeds even when Run leaves the URB waiting; its result comes only from a reap.
  Urb pending{static_cast<UMockdevIoctlData*>(g_object_ref(urb_data)), buffer};
  Run(pending);
  {
    std::lock_guard lock(mutex_);
    urbs_.push_back(pending);
  }
  umockdev_ioctl_client_complete(client, 0, 0);
}

// Returns 0 or an errno, and runs with mutex_ held. setup is non-null for control URBs, since
// Submit requires 8 bytes. A request type of 0x21 names the interface in setup[4]; 0xC1 is a
// vendor request and needs no claim. A bulk URB needs a claim on the interface owning its
// endpoint.
int UsbfsEmulation::CheckUseLocked(UMockdevIoctlClient* client, usbdevfs_urb const& urb, uint8_t const* setup) const {
  std::optional<uint8_t> interface;
  if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
    uint8_t const request_type = setup[0];
    uint8_t const index = setup[4];
    // Vendor requests and requests to the device itself need no claim.
    if ((request_type & 0x60) == 0x40) return 0;
    switch (request_type & 0x1F) {
      case 1:  // an interface
        interface = index;
        break;
      case 2:  // an endpoint; endpoint 0 belongs to the device
        if ((index & 0x7F) == 0) return 0;
        interface = InterfaceOfEndpoint(index);
        if (!interface) return ENOENT;
        break;
      default:
        return 0;
    }
  } else {
    interface = InterfaceOfEndpoint(urb.endpoint);
    if (!interface) return ENOENT;
  }
  auto const claim = claims_.find(*interface);
  return claim != claims_.end() && claim->second == client ? 0 : EBUSY;
}

// Searches only configurations whose value byte equals configuration_, and only endpoints under
// alternate setting 0; the first match wins.
std::optional<uint8_t> UsbfsEmulation::InterfaceOfEndpoint(uint8_t endpoint) const {
  auto descriptors = model_->Descriptors();
  if (!descriptors) return std::nullopt;
  std::optional<uint8_t> found;
  for (auto const& configuration : descriptors->configurations) {
    if (configuration.size() < 9 || configuration[5] != configuration_) continue;
    int interface = -1;  // none, or an alternate setting other than 0
    ForEachDescriptor(configuration, [&](std::span<uint8_t const> descriptor) {
      if (descriptor[1] == 4 && descriptor.size() >= 9) {
        interface = descriptor[3] == 0 ? descriptor[2] : -1;
      } else if (descriptor[1] == 5 && descriptor.size() >= 7 && interface >= 0 && descriptor[2] == endpoint) {
        found = static_cast<uint8_t>(interface);
      }
      return found.has_value();
    });
  }
  return found;
}

// Returns false only for a bulk read the model cannot answer yet, leaving the URB not done. The
// status is 0 or a negative errno, as usbfs reports it.
bool UsbfsEmulation::Run(Urb& pending) {
  auto* urb = reinterpret_cast<usbdevfs_urb*>(pending.urb->data);
  uint8_t* bytes = pending.buffer != nullptr ? pending.buffer->data : nullptr;
  int const length = urb->buffer_length;
  TransferStatus status = TransferStatus::kStall;
  int actual = 0;
  if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
    uint8_t const request_type = bytes[0];
    uint16_t const value = bytes[2] | (bytes[3] << 8);
    uint16_t const index = bytes[4] | (bytes[5] << 8);
    // The data length from the setup packet is clamped to what follows the 8 setup bytes; Submit's
    // check keeps length - 8 from going negative.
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
    // A bulk OUT URB gives its whole buffer to the model and reports it all as sent on success.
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

// The caller holds mutex_, so the model is called under it; URBs run in submit order.
void UsbfsEmulation::RetryPending() {
  for (auto& urb : urbs_) {
    if (!urb.done) Run(urb);
  }
}

// Both reap requests return at once: with nothing done, a live node gives EAGAIN and an unplugged
// one ENODEV. The first done URB in submit order is taken.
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
  // Status and length are written into the client's own URB struct, and its address goes into the
  // client's pointer slot.
  auto* urb = reinterpret_cast<usbdevfs_urb*>(done.urb->data);
  urb->status = done.status;
  urb->actual_length = done.actual_length;
  UMockdevIoctlData* slot = Resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*));
  if (slot == nullptr || !umockdev_ioctl_data_set_ptr(slot, 0, done.urb)) {
    Fail(client, EFAULT);
  } else {
    umockdev_ioctl_client_complete(client, 0, 0);
  }
  // Drops the reference Submit took, whether or not the client got the pointer.
  g_object_unref(done.urb);
}

// The argument holds the URB address itself and is matched against each URB's client address. Only
// a URB not yet done can be discarded; it ends with -ENOENT and must still be reaped. Any other
// address gives EINVAL.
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
