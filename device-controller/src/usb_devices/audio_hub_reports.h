#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/device_types.h"

// The HID reports of the audio hub at the television: what is sent, the list a
// reply is read into, and how a reply becomes a value. Decoders answer 0 or an
// error code and write their output only on success.
namespace device::audio_hub_reports {

using Report = std::vector<uint8_t>;

constexpr uint8_t kVersionCommand = 0x04;
constexpr uint8_t kBrisemoCommand = 0x16;
constexpr size_t kConfigurationReportLength = 513;
constexpr size_t kConfigurationBytes = 24;

Report CommandRequest(uint8_t command);
Report CommandReply();
std::string DecodeVersion(const Report& reply);

Report BleAddressRequest();
Report BleAddressReply();
int DecodeBleAddress(const Report& reply, std::string* address);

Report TvHubSerialRequest();
Report TvHubSerialReply();
int DecodeTvHubSerial(const Report& reply, std::string* serial);

Report TableHubSerialRequest();
Report TableHubSerialReply();
int DecodeTableHubSerial(const Report& reply, std::string* serial);

Report ConfigurationReadRequest();
Report ConfigurationReadReply();
int DecodeConfiguration(const Report& reply, Configuration* config);
Report ConfigurationWriteRequest(const Configuration& config);

}  // namespace device::audio_hub_reports
