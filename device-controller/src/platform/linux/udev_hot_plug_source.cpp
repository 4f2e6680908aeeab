#include "platform/linux/udev_hot_plug_source.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/clock.h"
#include "logging/logger.h"

namespace device::platform::linux_backend {

UdevHotPlugSource::~UdevHotPlugSource() { Stop(); }

bool UdevHotPlugSource::Start(Handler handler) {
  if (thread_.joinable()) return true;
  context_.reset(udev_new());
  if (!context_) return false;
  monitor_.reset(udev_monitor_new_from_netlink(context_.get(), "udev"));
  if (!monitor_ ||
      udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "usb", "usb_device") < 0 ||
      udev_monitor_enable_receiving(monitor_.get()) < 0) {
    monitor_.reset();
    context_.reset();
    return false;
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    monitor_.reset();
    context_.reset();
    return false;
  }
  handler_ = std::move(handler);
  logged_errors_.clear();
  failed_last_ = false;
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void UdevHotPlugSource::Stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stop_changed_.notify_all();
    uint64_t one = 1;
    // A full counter still wakes the poll, so the result does not matter.
    [[maybe_unused]] auto written = write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (wake_fd_ >= 0) {
    close(wake_fd_);
    wake_fd_ = -1;
  }
  monitor_.reset();
  context_.reset();
  handler_ = nullptr;
}

void UdevHotPlugSource::Run() {
  pollfd fds[2] = {{udev_monitor_get_fd(monitor_.get()), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (true) {
    int ready = poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      Ended(std::string("polling failed: ") + std::strerror(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLNVAL) {
      Ended("the udev monitor's socket is not open");
      return;
    }
    // An overflow sets the socket's error, which poll shows as POLLERR beside
    // POLLIN; only the receive tells what it is.
    if (fds[0].revents != 0 && !Receive()) return;
  }
}

bool UdevHotPlugSource::Receive() {
  errno = 0;
  UdevPtr<udev_device> device(udev_monitor_receive_device(monitor_.get()));
  if (device) {
    failed_last_ = false;
    Report(device.get());
    return true;
  }
  int const error = errno;
  switch (error) {
    case ENOBUFS:
      // The socket overflowed and the kernel dropped events. What it had
      // queued before still follows.
      handler_(Change::kLost, {});
      return true;
    case EAGAIN:
      // A message that passed the socket's filter and that libudev read and
      // passed over (one cut short, with a wrong magic number or with its
      // properties out of place), or none at all: poll shows the socket
      // ready again only for another message.
    case EINTR:
      return true;
    case EBADF:
    case ENOTSOCK:
      // The descriptor itself is gone: nothing more can come.
      Ended(std::string("receiving failed: ") + std::strerror(error));
      return false;
    default:
      return PassOver(error);
  }
}

void UdevHotPlugSource::Report(udev_device* device) {
  char const* action = udev_device_get_action(device);
  if (action == nullptr) return;
  Change change;
  if (std::strcmp(action, "add") == 0) {
    change = Change::kArrived;
  } else if (std::strcmp(action, "remove") == 0) {
    change = Change::kRemoved;
  } else {
    return;
  }
  UsbEntry entry = UdevDevices::EntryFromProperties(device);
  if (change == Change::kArrived) entry.product_name = UdevDevices::ProductName(device);
  handler_(change, entry);
}

bool UdevHotPlugSource::PassOver(int error) {
  // libudev reads a message before it judges it, so the socket is as good as
  // before: EINVAL, for one, is a message whose properties lack ACTION,
  // DEVPATH, SUBSYSTEM or SEQNUM, or whose ACTION or SEQNUM does not parse.
  // One such message must not end monitoring, nor a sender that repeats it
  // fill the log.
  if (logged_errors_.insert(error).second) {
    utils::Logger::Warning(std::string("USB hot-plug: a message from udev was passed over (") +
                           std::strerror(error) + "); later ones passed over for this reason are not logged");
  }
  bool const repeated = failed_last_;
  failed_last_ = true;
  if (!repeated) return true;
  std::unique_lock lock(mutex_);
  return !clock::WaitFor(stop_changed_, lock, kPauseAfterRepeatedFailure, [&] { return stopping_; });
}

void UdevHotPlugSource::Ended(std::string const& why) {
  device::utils::Logger::Error("USB hot-plug monitoring ended, devices plugged or unplugged go unnoticed: " + why);
}

}  // namespace device::platform::linux_backend
