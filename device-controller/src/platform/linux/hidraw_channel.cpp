#include "platform/linux/hidraw_channel.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>

namespace device::platform::linux_backend {
namespace {

constexpr std::size_t kMaxReport = 4096;
// HIDIOCGRDESC refuses a longer read with EINVAL, although a device's
// descriptor may be HID_MAX_DESCRIPTOR_SIZE bytes long (HIDIOCGRDESCSIZE then
// says so): the last byte of one that long cannot be read, and an item it
// ends is not counted.
constexpr int kMaxDescriptorRead = HID_MAX_DESCRIPTOR_SIZE - 1;
// The kernel's limits on a report descriptor (HID_MAX_BUFFER_SIZE and
// HID_MAX_USAGES of its HID core).
constexpr uint32_t kMaxFieldBits = 256;
constexpr uint32_t kMaxFieldCount = 12288;
constexpr uint64_t kMaxReportBits = (16384 - 1) * 8;

TransferStatus StatusOf(int error) {
  switch (error) {
    case ENODEV:
    case ENXIO:
    case ESHUTDOWN:
      return TransferStatus::kNoDevice;
    case EPIPE:
      return TransferStatus::kStall;
    case ETIMEDOUT:
      return TransferStatus::kTimeout;
    case EINVAL:
    case EMSGSIZE:
      return TransferStatus::kInvalid;
    default:
      return TransferStatus::kError;
  }
}

// hidraw fails a read with EIO only once the device has left (writes and
// ioctls say ENODEV then).
TransferStatus ReadStatusOf(int error) { return error == EIO ? TransferStatus::kNoDevice : StatusOf(error); }

unsigned long FeatureRequest(std::size_t length) { return HIDIOCGFEATURE(length); }
unsigned long InputRequest(std::size_t length) { return HIDIOCGINPUT(length); }

}  // namespace

std::shared_ptr<HidrawChannel> HidrawChannel::Open(std::string const& devnode, int* open_error) {
  *open_error = 0;
  int fd = ::open(devnode.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *open_error = errno;
    return nullptr;
  }
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    *open_error = errno;
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<HidrawChannel>(Key{}, fd, wake_fd);
}

HidrawChannel::~HidrawChannel() {
  ::close(fd_);
  ::close(wake_fd_);
}

void HidrawChannel::Close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

TransferStatus HidrawChannel::SendOutputReport(std::span<uint8_t const> report) {
  if (closed_) return TransferStatus::kClosed;
  if (report.empty()) return TransferStatus::kInvalid;
  // hidraw takes byte 0 as the report id and does not send it when it is 0;
  // a report without id therefore goes out behind one more zero.
  std::vector<uint8_t> buffer;
  if (report[0] == 0) buffer.push_back(0);
  buffer.insert(buffer.end(), report.begin(), report.end());
  ssize_t written = ::write(fd_, buffer.data(), buffer.size());
  if (written < 0) return StatusOf(errno);
  return static_cast<std::size_t>(written) == buffer.size() ? TransferStatus::kOk : TransferStatus::kError;
}

TransferStatus HidrawChannel::GetFeatureReport(std::vector<uint8_t>* report) {
  return GetReport(FeatureRequest, report);
}

TransferStatus HidrawChannel::GetInputReport(std::vector<uint8_t>* report) { return GetReport(InputRequest, report); }

TransferStatus HidrawChannel::GetReport(unsigned long (*request)(std::size_t), std::vector<uint8_t>* report) {
  if (closed_) return TransferStatus::kClosed;
  if (report->empty() || report->size() > kMaxReport) return TransferStatus::kInvalid;
  bool const unnumbered = report->front() == 0;
  // For report id 0 the kernel answers the data behind a leading id byte.
  std::vector<uint8_t> buffer;
  if (unnumbered) buffer.push_back(0);
  buffer.insert(buffer.end(), report->begin(), report->end());
  int got = ::ioctl(fd_, request(buffer.size()), buffer.data());
  if (got < 0) return StatusOf(errno);
  std::size_t const skip = unnumbered ? 1 : 0;
  std::size_t const count = std::min<std::size_t>(got, buffer.size());
  if (count > skip) std::copy(buffer.begin() + skip, buffer.begin() + count, report->begin());
  return TransferStatus::kOk;
}

TransferStatus HidrawChannel::WaitInputReport(std::chrono::milliseconds timeout, std::vector<uint8_t>* report) {
  // The wait is on the device, in real time. It sleeps in poll until a report
  // comes, Close wakes it, the device leaves or the time is up.
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<uint8_t> buffer(kMaxReport);
  while (true) {
    if (closed_) return TransferStatus::kClosed;
    ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got > 0) {
      report->assign(buffer.begin(), buffer.begin() + got);
      return TransferStatus::kOk;
    }
    if (got < 0 && errno != EAGAIN && errno != EINTR) return ReadStatusOf(errno);
    auto const now = std::chrono::steady_clock::now();
    if (now >= deadline) return TransferStatus::kTimeout;
    auto const remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int const wait = static_cast<int>(std::min<std::chrono::milliseconds::rep>(remaining.count(), INT_MAX));
    int const ready = ::poll(fds, 2, wait);
    if (ready < 0 && errno != EINTR) return StatusOf(errno);
    if (ready == 0) return TransferStatus::kTimeout;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return TransferStatus::kNoDevice;
  }
}

std::optional<std::size_t> HidrawChannel::MaxInputReportSize() {
  if (closed_) return std::nullopt;
  int size = 0;
  if (::ioctl(fd_, HIDIOCGRDESCSIZE, &size) < 0 || size <= 0) return std::nullopt;
  hidraw_report_descriptor descriptor{};
  descriptor.size = static_cast<uint32_t>(std::min(size, kMaxDescriptorRead));
  if (::ioctl(fd_, HIDIOCGRDESC, &descriptor) < 0) return std::nullopt;
  return LargestInputReport({descriptor.value, descriptor.size});
}

std::optional<std::size_t> LargestInputReport(std::span<uint8_t const> descriptor) {
  struct Globals {
    uint32_t report_size = 0;
    uint32_t report_count = 0;
    uint8_t report_id = 0;
  };
  Globals globals;
  std::vector<Globals> stack;
  std::map<uint8_t, uint64_t> input_bits;
  std::size_t i = 0;
  while (i < descriptor.size()) {
    uint8_t const prefix = descriptor[i];
    if (prefix == 0xFE) {  // long item: size in the next byte
      if (i + 1 >= descriptor.size()) break;
      i += 3 + descriptor[i + 1];
      continue;
    }
    std::size_t const length = (prefix & 0x03) == 3 ? 4 : (prefix & 0x03);
    if (i + 1 + length > descriptor.size()) break;
    uint32_t value = 0;
    for (std::size_t b = 0; b < length; ++b) value |= uint32_t{descriptor[i + 1 + b]} << (8 * b);
    switch (prefix & 0xFC) {
      case 0x74: globals.report_size = value; break;
      case 0x94: globals.report_count = value; break;
      case 0x84: globals.report_id = static_cast<uint8_t>(value); break;
      case 0xA4: stack.push_back(globals); break;
      case 0xB4:
        if (!stack.empty()) {
          globals = stack.back();
          stack.pop_back();
        }
        break;
      case 0x80:
        // The kernel binds no device that declares a wider field, more
        // fields, or a longer report than these: such a descriptor is not
        // one a hidraw node hands over, and declares nothing readable.
        if (globals.report_size > kMaxFieldBits || globals.report_count > kMaxFieldCount) return std::nullopt;
        input_bits[globals.report_id] += uint64_t{globals.report_size} * globals.report_count;
        if (input_bits[globals.report_id] > kMaxReportBits) return std::nullopt;
        break;
      default: break;
    }
    i += 1 + length;
  }
  std::optional<std::size_t> largest;
  for (auto const& [id, bits] : input_bits) {
    std::size_t bytes = (bits + 7) / 8 + (id != 0 ? 1 : 0);
    largest = std::max(largest.value_or(0), bytes);
  }
  return largest;
}

}  // namespace device::platform::linux_backend
