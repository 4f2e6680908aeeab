// The service in-process, on the simulated USB bus in virtual time, with real
// ZeroMQ sockets on free loopback ports standing in for the proxy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.hpp>

#include "common/device_types.h"
#include "common/virtual_clock.h"
#include "core_service.h"
#include "logging/logger.h"
#include "platform/usb_backend.h"
#include "sim/models/camera_model.h"
#include "sim/sim_usb_bus.h"
#include "test_env.h"
#include "transport.pb.h"

namespace vexa::service {
namespace {

using vexa::proto::VexaTovrenMessage;
using namespace std::chrono_literals;

// A loopback address with a port that nothing listens on right now. A plain
// socket, because ZeroMQ closes its sockets later on its own thread and the
// port could still be taken when the service binds it.
std::string FreeLoopbackAddress() {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  return "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// The innermost message of a response or event (e.g. GetAllProductsResponse).
const google::protobuf::Message* Innermost(const google::protobuf::Message& outer) {
  const google::protobuf::Message* current = &outer;
  for (;;) {
    const auto* descriptor = current->GetDescriptor();
    if (descriptor->oneof_decl_count() == 0) return current;
    const auto* field = current->GetReflection()->GetOneofFieldDescriptor(*current, descriptor->oneof_decl(0));
    if (field == nullptr || field->type() != google::protobuf::FieldDescriptor::TYPE_MESSAGE) return current;
    current = &current->GetReflection()->GetMessage(*current, field);
  }
}

std::string InnermostName(const VexaTovrenMessage& message) { return Innermost(message)->GetDescriptor()->name(); }

// The error codes a response carries.
std::vector<int> ErrorCodes(const VexaTovrenMessage& message) {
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
  CoreServiceTest() {
    requests_.set(zmq::sockopt::linger, 0);
    replies_.set(zmq::sockopt::linger, 0);
    requests_.bind("tcp://127.0.0.1:*");
    MqAddresses addresses{requests_.get(zmq::sockopt::last_endpoint), FreeLoopbackAddress()};
    replies_.set(zmq::sockopt::subscribe, "");
    replies_.set(zmq::sockopt::rcvtimeo, 200);
    replies_.connect(addresses.bind);
    service_ = std::make_unique<CoreService>(bus_, addresses);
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
  }

  void Pump() {
    while (pumping_) {
      if (!paused_) clock_->Advance(20ms);
      std::this_thread::sleep_for(1ms);
    }
  }

  // Starts the service with virtual time held, so that the start-up stops in
  // its half-second wait; returns once both links are known to work.
  void StartHeld() {
    paused_ = true;
    starter_ = std::thread([this] { service_->Start(); });
    // The service's subscriber has subscribed once the proxy side sees it.
    zmq::message_t subscription;
    ASSERT_TRUE(requests_.recv(subscription));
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
    paused_ = false;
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
  std::optional<VexaTovrenMessage> NextEvent(const std::string& name) {
    // Assembling a product takes the device models many steps; a loaded
    // sanitizer build needs a generous limit.
    return NextMatching([&](const VexaTovrenMessage& m) { return m.has_event() && InnermostName(m) == name; }, 1000);
  }

  testing::TempHome home_;
  std::shared_ptr<device::VirtualClock> clock_ =
      std::make_shared<device::VirtualClock>(device::VirtualClock::Mode::kManual);
  device::ScopedClock scoped_clock_{clock_};
  std::shared_ptr<device::sim::SimUsbBus> bus_ = device::sim::SimUsbBus::Create();
  std::string root_ = bus_->AddRootHub(1);
  zmq::context_t context_;
  zmq::socket_t requests_{context_, zmq::socket_type::xpub};  // the proxy's publisher
  zmq::socket_t replies_{context_, zmq::socket_type::sub};    // the proxy's subscriber
  std::unique_ptr<CoreService> service_;
  std::atomic<int> terminations_{0};
  std::atomic<bool> paused_{false};
  std::atomic<bool> pumping_{true};
  std::thread pump_;
  std::thread starter_;
};

TEST_F(CoreServiceTest, StartPublishesTheConnectionEventAndThenPongs) {
  StartHeld();
  paused_ = false;
  const auto event = NextEvent("ClientConnectionEvent");
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->header().guid().empty());
  EXPECT_EQ(Innermost(*event)->ByteSizeLong(), 0u) << "no products at start-up";
  EXPECT_TRUE(NextMatching([](const VexaTovrenMessage& m) { return m.has_pong(); }));
}

struct RequestCase {
  const char* response;
  std::function<void(vexa::proto::Request*)> fill;
  std::vector<int> errors;
};

TEST_F(CoreServiceTest, EveryRequestKindIsAnsweredWithItsResponseAndTheRequestHeader) {
  Start();
  const std::string unknown = "0x9999";
  const std::vector<RequestCase> cases = {
      {"GetAllProductsResponse",
       [](auto* r) { r->mutable_product_request()->mutable_get_all_products_request(); }, {}},
      {"GetProductByIdResponse",
       [&](auto* r) { r->mutable_product_request()->mutable_get_product_by_id_request()->set_product_uuid(unknown); },
       {10006}},
      {"GetVexaTovrenConfigurationResponse",
       [](auto* r) { r->mutable_configuration_request()->mutable_get_vexa_tovren_configuration_request(); }, {}},
      {"GetHostInformationResponse",
       [](auto* r) { r->mutable_configuration_request()->mutable_get_host_information_request(); }, {}},
      {"GetFirmwareUpdateProgressResponse",
       [](auto* r) { r->mutable_firmware_request()->mutable_get_firmware_update_progress_request(); }, {}},
      {"GetLatestFirmwareByProductIdResponse",
       [&](auto* r) {
         r->mutable_firmware_request()->mutable_get_latest_firmware_by_product_id_request()->set_product_uuid(unknown);
       },
       {10006}},
      {"UpdateAllFirmwareResponse",
       [](auto* r) { r->mutable_firmware_request()->mutable_update_all_firmware_request(); }, {}},
      {"UpdateFirmwareByProductIdResponse",
       [&](auto* r) { r->mutable_firmware_request()->mutable_update_firmware_by_id_request()->set_product_uuid(unknown); },
       {10006}},
      {"GetProductConfigurationResponse",
       [&](auto* r) {
         r->mutable_product_request()->mutable_get_product_configuration_request()->set_product_uuid(unknown);
       },
       {10006}},
      {"SetProductConfigurationResponse",
       [&](auto* r) {
         r->mutable_product_request()->mutable_set_product_configuration_request()->set_product_uuid(unknown);
       },
       {10006}},
      {"ClearProductConfigurationResponse",
       [&](auto* r) {
         r->mutable_product_request()->mutable_clear_product_configuration_request()->set_product_uuid(unknown);
       },
       {10006}},
  };
  for (const RequestCase& one : cases) {
    SCOPED_TRACE(one.response);
    VexaTovrenMessage request = Envelope(std::string("guid-") + one.response);
    one.fill(request.mutable_request());
    Send(request);
    const auto response = Answer(request.header().guid());
    ASSERT_TRUE(response);
    EXPECT_EQ(InnermostName(*response), one.response);
    EXPECT_EQ(response->header().user_context(), request.header().user_context());
    EXPECT_GT(response->header().timestamp(), 0);
    EXPECT_EQ(ErrorCodes(*response), one.errors);
  }

  // The room name set by one request is read back by the next.
  VexaTovrenMessage set = Envelope("set-settings");
  auto* options = set.mutable_request()
                      ->mutable_configuration_request()
                      ->mutable_set_vexa_tovren_configuration_request()
                      ->mutable_configuration()
                      ->mutable_configuration();
  (*options)[vexa::proto::VexaTovrenConfiguration::ROOM_NAME] = "Board room";
  Send(set);
  const auto saved = Answer("set-settings");
  ASSERT_TRUE(saved);
  EXPECT_EQ(InnermostName(*saved), "SetVexaTovrenConfigurationResponse");
  EXPECT_EQ(ErrorCodes(*saved), std::vector<int>{});
  Send(GetConfigRequest("get-settings"));
  const auto read = Answer("get-settings");
  ASSERT_TRUE(read);
  const auto& stored = read->response()
                           .configuration_response()
                           .get_vexa_tovren_configuration_response()
                           .configuration()
                           .configuration();
  ASSERT_EQ(stored.count(vexa::proto::VexaTovrenConfiguration::ROOM_NAME), 1u);
  EXPECT_EQ(stored.at(vexa::proto::VexaTovrenConfiguration::ROOM_NAME), "Board room");
}

TEST_F(CoreServiceTest, WhatIsNotARequestGetsNoAnswer) {
  Start();
  SendBytes("\xff\xff\xff not an envelope");
  VexaTovrenMessage ack = Envelope("an-ack");
  ack.mutable_ack()->set_response_guid("x");
  Send(ack);
  VexaTovrenMessage pong = Envelope("a-pong");
  pong.mutable_pong();
  Send(pong);
  // Frames are handled in order: once this one is answered, the ones before
  // it have been dropped.
  Send(GetConfigRequest("after"));
  const auto next = NextMatching([](const VexaTovrenMessage& m) { return m.has_response(); });
  ASSERT_TRUE(next);
  EXPECT_EQ(next->header().guid(), "after");
}

TEST_F(CoreServiceTest, AKillWhileIdleRunsTheTerminateSignalWithoutAnswer) {
  Start();
  VexaTovrenMessage kill = Envelope("kill");
  kill.mutable_kill();
  Send(kill);
  Send(GetConfigRequest("after-kill"));
  const auto next = NextMatching([](const VexaTovrenMessage& m) { return m.has_response(); });
  ASSERT_TRUE(next);
  EXPECT_EQ(next->header().guid(), "after-kill");
  EXPECT_EQ(terminations_, 1);
}

TEST_F(CoreServiceTest, ACameraProductPluggedAndUnpluggedIsAnnounced) {
  Start();
  auto camera = std::make_shared<device::sim::CameraModel>();
  const std::string hub = bus_->Plug(root_, 2, {device::kVexaVendorId, device::kCameraHubPids[0], "Camera Hub", 0});
  const device::sim::SimDeviceSpec spec{device::kVexaVendorId, device::kCameraPid, "Caldor Camera", 0};
  const std::string node = bus_->Plug(hub, 1, spec, camera);
  camera->PlacedOnBus(bus_, node, spec, 2s);

  const auto available = NextEvent("ProductAvailableEvent");
  ASSERT_TRUE(available);
  const auto& product = available->event().product_event().product_available_event();
  const std::string uuid = product.product().uuid();
  EXPECT_FALSE(uuid.empty());

  VexaTovrenMessage all = Envelope("all");
  all.mutable_request()->mutable_product_request()->mutable_get_all_products_request();
  Send(all);
  const auto listed = Answer("all");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->response().product_response().get_all_products_response().products_size(), 1);

  bus_->Unplug(hub);
  const auto unavailable = NextEvent("ProductUnavailableEvent");
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(unavailable->event().product_event().product_unavailable_event().product_uuid(), uuid);
}

}  // namespace
}  // namespace vexa::service
