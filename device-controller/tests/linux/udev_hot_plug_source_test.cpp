// What the udev source does with each answer of libudev's receive. The
// program is linked with libudev's receive and descriptor calls wrapped
// (-Wl,--wrap): the source polls an eventfd that reads ready while an answer
// is queued, and receives the answers the test queues, in order.

#include <gtest/gtest.h>
#include <libudev.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/virtual_clock.h"
#include "logging/logger.h"
#include "platform/linux/udev_hot_plug_source.h"

namespace device::testing {
namespace {

using namespace std::chrono_literals;
using Change = platform::HotPlugSource::Change;
using platform::linux_backend::UdevHotPlugSource;
using platform::linux_backend::UdevPtr;

// A device without an action, which the source receives and passes over.
constexpr char kAnyDevice[] = "/sys/devices/virtual/mem/null";
constexpr int kDevice = 0;

// The answers of the wrapped receive: 0 for a device, else the errno of a
// failure. An answer that stays is given again on every call, as a failure
// that leaves its message queued is.
class ScriptedReceives {
 public:
  struct Answer {
    int error = kDevice;
    bool stays = false;
  };

  ScriptedReceives() : ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), context_(udev_new()) {
    if (ready_ < 0 || !context_) throw std::runtime_error("cannot make the scripted receive");
  }
  ~ScriptedReceives() { ::close(ready_); }

  // Replaces what is queued.
  void Queue(std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    answers_.assign(answers.begin(), answers.end());
    given_.clear();
    ShowReady();
  }

  int Descriptor() const { return ready_; }

  udev_device* Receive() {
    std::lock_guard lock(mutex_);
    if (answers_.empty()) {
      errno = EAGAIN;
      return nullptr;
    }
    Answer const answer = answers_.front();
    if (!answer.stays) answers_.pop_front();
    ShowReady();
    given_.push_back(answer.error);
    changed_.notify_all();
    if (answer.error != kDevice) {
      errno = answer.error;
      return nullptr;
    }
    udev_device* device = udev_device_new_from_syspath(context_.get(), kAnyDevice);
    if (device == nullptr) throw std::runtime_error(std::string("no device ") + kAnyDevice);
    return device;
  }

  // Waits in real time until `count` answers have been given since the last
  // Queue; returns those given.
  std::vector<int> AwaitGiven(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return given_.size() >= count; });
    return given_;
  }

  std::vector<int> Given() {
    std::lock_guard lock(mutex_);
    return given_;
  }

 private:
  // The descriptor reads ready exactly while an answer is queued.
  void ShowReady() {
    uint64_t count = 0;
    [[maybe_unused]] auto drained = ::read(ready_, &count, sizeof count);
    if (answers_.empty()) return;
    uint64_t const one = 1;
    if (::write(ready_, &one, sizeof one) != sizeof one) throw std::runtime_error("cannot mark the answers ready");
  }

  int const ready_;
  UdevPtr<udev> context_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Answer> answers_;
  std::vector<int> given_;
};

// The wrapped calls have no other way to the script than a static one.
ScriptedReceives& Script() {
  static ScriptedReceives script;
  return script;
}

// The lines the device controller logs, and the changes the source reports.
class SourceRecord {
 public:
  SourceRecord() {
    utils::Logger::SetCallback([this](std::string const& text, int level) {
      std::lock_guard lock(mutex_);
      (level == utils::Logger::kError ? errors_ : warnings_).push_back(text);
      changed_.notify_all();
    });
  }
  ~SourceRecord() { utils::Logger::Reset(); }
  SourceRecord(SourceRecord const&) = delete;
  SourceRecord& operator=(SourceRecord const&) = delete;

  platform::HotPlugSource::Handler Handler() {
    return [this](Change change, platform::UsbEntry const&) {
      std::lock_guard lock(mutex_);
      changes_.push_back(change);
    };
  }

  bool AwaitError() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return !errors_.empty(); });
  }

  std::vector<std::string> Errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::vector<std::string> Warnings() {
    std::lock_guard lock(mutex_);
    return warnings_;
  }
  std::vector<Change> Changes() {
    std::lock_guard lock(mutex_);
    return changes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> errors_, warnings_;
  std::vector<Change> changes_;
};

std::string Reason(int error) { return std::strerror(error); }

// A failure that leaves its message queued (ENOMEM stands for any) is met
// again as soon as the socket is polled. The source receives a second time
// at once, as a different message may fail for the same reason, and then
// waits on the controller's clock before each further try: it does not call
// the receive while it waits. A device received ends the pausing, and Stop
// ends a pause at once. The reason is logged once.
TEST(UdevHotPlugSourceTest, AFailureThatRepeatsIsTriedAgainOnlyAfterAPause) {
  auto clock = std::make_shared<VirtualClock>(VirtualClock::Mode::kManual);
  ScopedClock installed(clock);
  SourceRecord record;
  Script().Queue({{ENOMEM, true}});
  UdevHotPlugSource source;
  ASSERT_TRUE(source.Start(record.Handler()));

  ASSERT_TRUE(clock->WaitForBlocked(1)) << "the source did not pause after the failure repeated";
  EXPECT_EQ(Script().Given(), (std::vector<int>{ENOMEM, ENOMEM}));
  clock->Advance(UdevHotPlugSource::kPauseAfterRepeatedFailure);
  ASSERT_TRUE(clock->WaitForBlocked(1)) << "the source did not pause again";
  EXPECT_EQ(Script().Given(), (std::vector<int>{ENOMEM, ENOMEM, ENOMEM}));

  // The message goes; after the device, one failure costs no pause.
  Script().Queue({{kDevice}, {ENOMEM}, {ENOMEM, true}});
  clock->Advance(UdevHotPlugSource::kPauseAfterRepeatedFailure);
  ASSERT_TRUE(clock->WaitForBlocked(1)) << "the source did not pause after the failure repeated";
  EXPECT_EQ(Script().Given(), (std::vector<int>{kDevice, ENOMEM, ENOMEM}));
  EXPECT_EQ(clock->Elapsed(), 2 * UdevHotPlugSource::kPauseAfterRepeatedFailure);

  auto stopped = std::async(std::launch::async, [&] { source.Stop(); });
  bool const prompt = stopped.wait_for(10s) == std::future_status::ready;
  // Lets a source that sleeps through Stop end, so that the test fails
  // rather than hangs.
  if (!prompt) clock->SetMode(VirtualClock::Mode::kInstant);
  stopped.wait();
  EXPECT_TRUE(prompt) << "Stop did not end the pause";
  EXPECT_EQ(Script().Given().size(), 3u);

  auto const warnings = record.Warnings();
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
  EXPECT_NE(warnings[0].find(Reason(ENOMEM)), std::string::npos) << warnings[0];
  EXPECT_EQ(record.Errors(), std::vector<std::string>{});
}

// Each failure of the receive, followed by a device: whether the source
// receives again, reports a loss, and logs an end of monitoring.
TEST(UdevHotPlugSourceTest, OnlyAFailureThatSaysTheSocketIsGoneEndsMonitoring) {
  struct Case {
    int error;
    bool ends;
    bool lost;
    bool warned;
  };
  Case const cases[] = {
      {EINVAL, false, false, true},  // a message libudev refused
      {ENOMEM, false, false, true},  {ENOBUFS, false, true, false},  // the socket overflowed
      {EAGAIN, false, false, false},  // a message libudev passed over
      {EBADF, true, false, false},   {ENOTSOCK, true, false, false},
  };
  ScopedClock installed(std::make_shared<VirtualClock>(VirtualClock::Mode::kManual));
  for (Case const& tried : cases) {
    SCOPED_TRACE(Reason(tried.error));
    SourceRecord record;
    Script().Queue({{tried.error}, {kDevice}});
    UdevHotPlugSource source;
    ASSERT_TRUE(source.Start(record.Handler()));
    if (tried.ends) {
      ASSERT_TRUE(record.AwaitError()) << "no end of monitoring was logged";
    } else {
      ASSERT_EQ(Script().AwaitGiven(2).size(), 2u) << "the source did not receive again";
    }
    source.Stop();

    EXPECT_EQ(Script().Given(), (tried.ends ? std::vector<int>{tried.error} : std::vector<int>{tried.error, kDevice}));
    EXPECT_EQ(record.Changes(), tried.lost ? std::vector<Change>{Change::kLost} : std::vector<Change>{});
    auto const errors = record.Errors();
    if (tried.ends) {
      ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
      EXPECT_EQ(errors[0],
                "USB hot-plug monitoring ended, devices plugged or unplugged go unnoticed: receiving failed: " +
                    Reason(tried.error));
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{});
    }
    EXPECT_EQ(record.Warnings().size(), tried.warned ? 1u : 0u) << ::testing::PrintToString(record.Warnings());
  }
}

}  // namespace
}  // namespace device::testing

extern "C" udev_device* __wrap_udev_monitor_receive_device(udev_monitor*) {
  return device::testing::Script().Receive();
}

extern "C" int __wrap_udev_monitor_get_fd(udev_monitor*) { return device::testing::Script().Descriptor(); }
