#include "platform/linux/udev_hot_plug_source.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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
  thread_ = std::thread([this] { Run(); });
  return true;
}

void UdevHotPlugSource::Stop() {
  if (thread_.joinable()) {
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
  UdevPtr<udev_device> device(udev_monitor_receive_device(monitor_.get()));
  if (!device) {
    int const error = errno;
    if (error == ENOBUFS) {
      // The socket overflowed and the kernel dropped events. What it had
      // queued before still follows.
      handler_(Change::kLost, {});
      return true;
    }
    // EAGAIN: a message the filter or libudev turned away, or none at all.
    if (error == EAGAIN || error == EINTR) return true;
    Ended(std::string("receiving failed: ") + std::strerror(error));
    return false;
  }
  char const* action = udev_device_get_action(device.get());
  if (action == nullptr) return true;
  Change change;
  if (std::strcmp(action, "add") == 0) {
    change = Change::kArrived;
  } else if (std::strcmp(action, "remove") == 0) {
    change = Change::kRemoved;
  } else {
    return true;
  }
  UsbEntry entry = UdevDevices::EntryFromProperties(device.get());
  if (change == Change::kArrived) entry.product_name = UdevDevices::ProductName(device.get());
  handler_(change, entry);
  return true;
}

void UdevHotPlugSource::Ended(std::string const& why) {
  device::utils::Logger::Error("USB hot-plug monitoring ended, devices plugged or unplugged go unnoticed: " + why);
}

}  // namespace device::platform::linux_backend
