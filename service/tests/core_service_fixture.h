#pragma once

// The service in-process, on the simulated USB bus in virtual time, with real
// ZeroMQ sockets on free loopback ports standing in for the proxy and a real
// HTTP server on loopback standing in for the update server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "common/device_types.h"
#include "common/virtual_clock.h"
#include "core_service.h"
#include "free_port.h"
#include "logging/logger.h"
#include "logging/service_logger.h"
#include "platform/usb_backend.h"
#include "sim/models/camera_model.h"
#include "sim/sim_usb_bus.h"
#include "support/local_http_server.h"
#include "test_env.h"
#include "transport.pb.h"

namespace vexa::service {

using vexa::proto::VexaTovrenMessage;
using namespace std::chrono_literals;

// A loopback address with a port that nothing listens on right now.
inline std::string FreeLoopbackAddress() { return "tcp://127.0.0.1:" + std::to_string(test::FreeTcpPort()); }

// The innermost message of a response or event (e.g. GetAllProductsResponse).
inline const google::protobuf::Message* Innermost(const google::protobuf::Message& outer) {
  const google::protobuf::Message* current = &outer;
  for (;;) {
    const auto* descriptor = current->GetDescriptor();
    if (descriptor->oneof_decl_count() == 0) return current;
    const auto* field = current->GetReflection()->GetOneofFieldDescriptor(*current, descriptor->oneof_decl(0));
    if (field == nullptr || field->type() != google::protobuf::FieldDescriptor::TYPE_MESSAGE) return current;
    current = &current->GetReflection()->GetMessage(*current, field);
  }
}

inline std::string InnermostName(const VexaTovrenMessage& message) { return Innermost(message)->GetDescriptor()->name(); }

// The error codes a response carries.
inline std::vector<int> ErrorCodes(const VexaTovrenMessage& message) {
  const google::protobuf::Message* inner = Innermost(message);
  const auto* field = inner->GetDescriptor()->FindFieldByName("errors");
  std::vector<int> codes;
  if (field == nullptr) return codes;
  const auto* reflection = inner->GetReflection();
  for (int i = 0; i < reflection->FieldSize(*inner, field); ++i) {
    const auto& error = static_cast<const vexa::proto::Error&>(reflection->GetRepeatedMessage(*inner, field, i));
    codes.push_back(static_cast<int>(error.error_code()));
  }
  return codes;
}

class CoreServiceTest : public ::testing::Test {
 protected:
  static constexpr int kSubscriptionWaitMs = 60'000;

  CoreServiceTest() {
    // Every download goes to the loopback server, which answers 404 unless a
    // test publishes a package: no test may reach for a real update server.
    home_.WriteTestConfig(TestConfiguration().dump());
    Logger::Get()->Initialize(LogPath(), "core-service-test");
    requests_.set(zmq::sockopt::linger, 0);
    replies_.set(zmq::sockopt::linger, 0);
    // A service that never subscribes fails the test that waits for it rather
    // than holding it until the test runner's own time-out.
    requests_.set(zmq::sockopt::rcvtimeo, kSubscriptionWaitMs);
    requests_.bind("tcp://127.0.0.1:*");
    addresses_ = {requests_.get(zmq::sockopt::last_endpoint), FreeLoopbackAddress()};
    replies_.set(zmq::sockopt::subscribe, "");
    replies_.set(zmq::sockopt::rcvtimeo, 200);
    replies_.connect(addresses_.bind);
    service_ = std::make_unique<CoreService>(bus_, addresses_);
    service_->SetTerminateSignal([this] { ++terminations_; });
    pump_ = std::thread([this] { Pump(); });
  }

  ~CoreServiceTest() override {
    clock_->SetMode(device::VirtualClock::Mode::kInstant);
    if (starter_.joinable()) starter_.join();
    if (service_) service_->Stop();
    service_.reset();
    pumping_ = false;
    pump_.join();
    device::utils::Logger::Reset();
    device::platform::SetUsbBackend(nullptr);
    Logger::Destroy();
  }

  nlohmann::json TestConfiguration() const { return {{"server", updates_.BaseUrl()}}; }
  std::string LogPath() const { return (home_.root() / "service.log").string(); }
  bool Logged(const std::string& line) const {
    return testing::ReadFile(LogPath()).find(line) != std::string::npos;
  }

  void Pump() {
    while (pumping_) {
      if (!paused_) clock_->Advance(20ms);
      ++pump_rounds_;
      std::this_thread::sleep_for(1ms);
    }
  }

  // Stops the pump; time then moves only when the test moves it. A round that
  // began before the pause may still advance, however late it runs: wait it out.
  void HoldTime() {
    paused_ = true;
    const auto round = pump_rounds_.load();
    while (pump_rounds_.load() < round + 2) std::this_thread::sleep_for(1ms);
  }
  void ReleaseTime() { paused_ = false; }

  // Starts the service with virtual time held, so that the start-up stops in
  // its half-second wait; returns once both links are known to work.
  void StartHeld() {
    HoldTime();
    starter_ = std::thread([this] { service_->Start(); });
    // The service's subscriber has subscribed once the proxy side sees it.
    zmq::message_t subscription;
    ASSERT_TRUE(requests_.recv(subscription))
        << "the service did not subscribe within " << kSubscriptionWaitMs << " ms";
    // Our subscriber is connected once a request's answer comes back.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string guid = "probe-" + std::to_string(attempt);
      Send(GetConfigRequest(guid));
      if (NextMatching([&](const VexaTovrenMessage& m) { return m.header().guid() == guid; }, 1)) return;
    }
    FAIL() << "the service never answered";
  }

  void Start() {
    StartHeld();
    ReleaseTime();
    starter_.join();
  }

  static VexaTovrenMessage Envelope(const std::string& guid) {
    VexaTovrenMessage message;
    message.mutable_header()->set_guid(guid);
    message.mutable_header()->set_user_context("context of " + guid);
    return message;
  }
  static VexaTovrenMessage GetConfigRequest(const std::string& guid) {
    VexaTovrenMessage message = Envelope(guid);
    message.mutable_request()->mutable_configuration_request()->mutable_get_vexa_tovren_configuration_request();
    return message;
  }

  void Send(const VexaTovrenMessage& message) { SendBytes(message.SerializeAsString()); }
  void SendBytes(const std::string& bytes) { requests_.send(zmq::buffer(bytes), zmq::send_flags::none); }

  // The next frame from the service that `match` accepts, skipping others;
  // waits up to `tries` receive time-outs.
  std::optional<VexaTovrenMessage> NextMatching(const std::function<bool(const VexaTovrenMessage&)>& match,
                                                int tries = 300) {
    for (int time_outs = 0; time_outs < tries;) {
      zmq::message_t frame;
      if (!replies_.recv(frame)) {
        ++time_outs;
        continue;
      }
      VexaTovrenMessage message;
      EXPECT_TRUE(message.ParseFromString(frame.to_string()));
      if (match(message)) return message;
    }
    return std::nullopt;
  }
  std::optional<VexaTovrenMessage> Answer(const std::string& guid) {
    return NextMatching([&](const VexaTovrenMessage& m) { return m.has_response() && m.header().guid() == guid; });
  }
  // Every frame but pongs that the service published before its answer to
  // `guid`, or nothing when that answer does not come.
  std::optional<std::vector<VexaTovrenMessage>> PublishedBefore(const std::string& guid) {
    std::vector<VexaTovrenMessage> published;
    const bool answered = NextMatching([&](const VexaTovrenMessage& m) {
                            if (m.has_response() && m.header().guid() == guid) return true;
                            if (!m.has_pong()) published.push_back(m);
                            return false;
                          }).has_value();
    if (!answered) return std::nullopt;
    return published;
  }
  std::optional<VexaTovrenMessage> NextEvent(const std::string& name) {
    // Assembling a product takes the device models many steps; a loaded
    // sanitizer build needs a generous limit.
    return NextMatching([&](const VexaTovrenMessage& m) { return m.has_event() && InnermostName(m) == name; }, 1000);
  }

  testing::TempHome home_;
  test::LocalHttpServer updates_;
  std::shared_ptr<device::VirtualClock> clock_ =
      std::make_shared<device::VirtualClock>(device::VirtualClock::Mode::kManual);
  device::ScopedClock scoped_clock_{clock_};
  std::shared_ptr<device::sim::SimUsbBus> bus_ = device::sim::SimUsbBus::Create();
  std::string root_ = bus_->AddRootHub(1);
  zmq::context_t context_;
  zmq::socket_t requests_{context_, zmq::socket_type::xpub};  // the proxy's publisher
  zmq::socket_t replies_{context_, zmq::socket_type::sub};    // the proxy's subscriber
  MqAddresses addresses_;
  std::unique_ptr<CoreService> service_;
  std::atomic<int> terminations_{0};
  std::atomic<bool> paused_{false};
  std::atomic<std::uint64_t> pump_rounds_{0};
  std::atomic<bool> pumping_{true};
  std::thread pump_;
  std::thread starter_;
};

}  // namespace vexa::service
