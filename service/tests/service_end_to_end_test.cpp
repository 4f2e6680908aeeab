// Both real programs side by side: a WebSocket client reaches the device
// service through the proxy.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "child_process.h"
#include "deadline.h"
#include "support/proxy_harness.h"
#include "support/python_ws_client.h"
#include "transport.pb.h"

namespace vexa::service {
namespace {

namespace fs = std::filesystem;
using vexa::test::ChildProcess;
using proxy::testing::ProxyHarness;
using proxy::testing::PythonWsClient;
using vexa::proto::VexaTovrenMessage;

// Requests are resent quickly, so that one sent before the service has
// subscribed is not waited for long.
constexpr char kQuickResends[] = "\"messageTimeoutMillis\": 300, \"messageRetries\": 20";
// How long a test waits for an answer or a program's end; the service's
// start comes before its first answer.
constexpr std::chrono::seconds kWait{20};

class ServiceEndToEndTest : public ::testing::Test {
 protected:
  ServiceEndToEndTest() : proxy_(kQuickResends) {
    // The proxy's folder stands for the user's home of both programs. No
    // test here publishes firmware: a download, should one start, is refused
    // on loopback at once instead of asking for the real update server.
    home_ = proxy_.ConfigFile().parent_path().parent_path().parent_path();
    std::ofstream(home_ / "config" / "VexaTovren" / "VexaTovrenService.test.json")
        << "{\"mq_connect_address\": \"tcp://127.0.0.1:" << proxy_.BindPort()
        << "\", \"mq_bind_address\": \"tcp://127.0.0.1:" << proxy_.GluePort()
        << "\", \"server\": \"http://127.0.0.1:1\", \"log_level\": 1}";
    proxy_.Start();
    service_ = std::make_unique<ChildProcess>(std::vector<std::string>{VEXA_SERVICE_BINARY},
                                              std::map<std::string, std::string>{
                                                  {"HOME", home_.string()},
                                                  {"XDG_CONFIG_HOME", (home_ / "config").string()},
                                                  {"XDG_STATE_HOME", (home_ / "state").string()},
                                                  {"XDG_CACHE_HOME", (home_ / "cache").string()},
                                              });
    proxy_.CountAsService(service_->Pid());
    client_ = std::make_unique<PythonWsClient>(proxy_.WebSocketPort());
    const auto opened = client_->Next();
    EXPECT_TRUE(opened && opened->kind == "open") << "the client's connection did not open";
  }

  std::string ServiceLog() const {
    std::ifstream file(home_ / "state" / "VexaTovren" / "VexaTovrenService.log");
    return {std::istreambuf_iterator<char>(file), {}};
  }

  // Sends a request whose user context is `context`; returns its response,
  // acknowledged.
  std::optional<VexaTovrenMessage> Ask(const std::string& context, void (*fill)(vexa::proto::Request*)) {
    VexaTovrenMessage request;
    request.mutable_header()->set_guid("client-" + context);
    request.mutable_header()->set_user_context(context);
    fill(request.mutable_request());
    client_->SendBinary(request.SerializeAsString());
    const vexa::test::Deadline deadline(kWait);
    while (const auto received = client_->Next(deadline.Left())) {
      if (received->kind != "message") return std::nullopt;
      VexaTovrenMessage message;
      EXPECT_TRUE(message.ParseFromString(received->bytes));
      if (!message.has_response() || message.header().user_context() != context) continue;
      VexaTovrenMessage ack;
      ack.mutable_header()->set_guid(message.header().guid());
      ack.mutable_ack()->set_response_guid(message.header().guid());
      client_->SendBinary(ack.SerializeAsString());
      return message;
    }
    return std::nullopt;
  }

  ProxyHarness proxy_;
  fs::path home_;
  std::unique_ptr<ChildProcess> service_;
  std::unique_ptr<PythonWsClient> client_;
};

TEST_F(ServiceEndToEndTest, AClientGetsProductsAndHostFactsAndBothProgramsStopOnSigterm) {
  const auto products = Ask("all-products", [](vexa::proto::Request* r) {
    r->mutable_product_request()->mutable_get_all_products_request();
  });
  ASSERT_TRUE(products) << "no answer to the request for all products";
  ASSERT_TRUE(products->response().product_response().has_get_all_products_response());
  const auto& all = products->response().product_response().get_all_products_response();
  EXPECT_EQ(all.products_size(), 0) << "no USB products on this machine";
  EXPECT_EQ(all.errors_size(), 0);

  const auto host = Ask("host", [](vexa::proto::Request* r) {
    r->mutable_configuration_request()->mutable_get_host_information_request();
  });
  ASSERT_TRUE(host) << "no answer to the request for the host's facts";
  ASSERT_TRUE(host->response().configuration_response().has_get_host_information_response());

  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(kWait), 0) << "the service did not end well at SIGTERM";
  proxy_.Process().Signal(SIGTERM);
  EXPECT_EQ(proxy_.Process().Wait(kWait), 0) << "the proxy did not end well at SIGTERM";

  const std::string log = ServiceLog();
  const auto stopping = log.find("Stopping service.");
  ASSERT_NE(stopping, std::string::npos);
  EXPECT_NE(log.find("Service stopped.", stopping), std::string::npos);
}

TEST_F(ServiceEndToEndTest, AKillFromAClientEndsTheServiceAndThenTheProxy) {
  // Once an answer came back, the service is known to be listening.
  ASSERT_TRUE(Ask("ready", [](vexa::proto::Request* r) {
    r->mutable_configuration_request()->mutable_get_vexa_tovren_configuration_request();
  })) << "no answer to the request for the configuration";
  VexaTovrenMessage kill;
  kill.mutable_header()->set_user_context("kill");
  kill.mutable_kill();
  client_->SendBinary(kill.SerializeAsString());

  EXPECT_EQ(service_->Wait(kWait), 0) << "the service did not end well at the kill order";
  EXPECT_EQ(proxy_.Process().Wait(kWait), 0) << "the proxy did not end well after the service";
  EXPECT_NE(ServiceLog().find("Service stopped."), std::string::npos);
}

}  // namespace
}  // namespace vexa::service
