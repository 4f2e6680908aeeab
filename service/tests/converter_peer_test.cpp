// The converter's envelopes read by an independent pure-Python peer: device
// texts that are not UTF-8 must not make an envelope unreadable.
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "proto/proto_manager.h"
#include "test_env.h"

namespace vexa::service {
namespace {

using ::testing::HasSubstr;

// Runs the peer over `folder` and returns its lines by file name.
std::map<std::string, std::string> ReadWithPeer(const std::filesystem::path& folder) {
  const auto peer = vexa::test::RunToEnd(
      {VEXA_PYTHON, VEXA_CONVERTER_PEER, folder.string()},
      {{"PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION", "python"}, {"PYTHONPATH", VEXA_PROTO_PYTHON_DIR}},
      std::chrono::seconds(20));
  EXPECT_EQ(peer.status, 0) << peer.output;
  std::map<std::string, std::string> lines;
  std::istringstream in(peer.output);
  for (std::string line; std::getline(in, line);) {
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) {
      lines[line.substr(0, colon)] = line.substr(colon + 2);
    }
  }
  return lines;
}

TEST(ConverterPeer, DeviceTextsThatAreNotUtf8StayReadable) {
  testing::TempHome home;
  ProtoManager converter;
  device::SystemInfo product;
  product.type = ConferenceDeviceType::kCaldor;
  product.uuid = "0x0100";
  product.serial_number = "SN\xff";
  product.devices = {device::SystemDeviceInfo::MakeDefaultInfo(DeviceType::kTableHub, 1, "0x0101",
                                                               "Hub \xc3(", "1.\x80")};
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(home.root() / (name + ".bin"), std::ios::binary) << bytes;
  };
  std::string out;
  ASSERT_EQ(converter.GenerateProductAvailEvent(product, out), 0);
  write("available", out);
  ASSERT_EQ(converter.GenerateDeviceDisconnectedEvent(product, out), 0);
  write("disconnected", out);
  const auto request = vexa::proto::VexaTovrenMessage();
  ASSERT_EQ(converter.GenerateUpdateAllFirmwareResponse(request, {{"0x\"01", 10023}}, {}, out), 0);
  write("update_all", out);
  ASSERT_EQ(converter.GeneratePongMessage(out), 0);
  write("pong", out);
  // The same event with the raw bytes, as the converter would send it without
  // its repair: the peer must refuse it, or this test proves nothing.
  vexa::proto::VexaTovrenMessage raw;
  raw.mutable_event()->mutable_product_event()->mutable_product_unavailable_event()->set_product_uuid("0x\xff");
  write("raw", raw.SerializeAsString());

  auto lines = ReadWithPeer(home.root());
  EXPECT_EQ(lines["raw"], "parse error");
  EXPECT_THAT(lines["available"], HasSubstr("serial_number: \"SN\xEF\xBF\xBD\""));
  EXPECT_THAT(lines["available"], HasSubstr("name: \"Hub \xEF\xBF\xBD(\""));
  EXPECT_THAT(lines["available"], HasSubstr("firmware_version: \"1.\xEF\xBF\xBD\""));
  EXPECT_THAT(lines["disconnected"], HasSubstr("device_uuids: \"0x0101\""));
  EXPECT_THAT(lines["update_all"], HasSubstr(R"(json_metadata: "{\"product_uuid\" : \"0x\\\"01\"}")"));
  EXPECT_THAT(lines["pong"], HasSubstr("pong {"));
}

}  // namespace
}  // namespace vexa::service
