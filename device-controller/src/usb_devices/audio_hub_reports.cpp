/*
 * Builds the audio hub's HID report buffers and decodes its replies. Requests are fixed-length
 * buffers holding a few leading bytes and zeros; reply templates carry the expected first byte and
 * length for the read. Each decoder checks the reply's length and, for serials, VerifySerialNumber
 * before writing its output, and answers kOk or an error code.
 */
#include "usb_devices/audio_hub_reports.h"

#include <algorithm>

#include "common/utils.h"
#include "common/component_codes.h"

namespace device::audio_hub_reports {
namespace {

using code::kBleAddressFailed;
using code::kInvalidResultData;
using code::kOk;

constexpr size_t kMemoryReportLength = 128;
constexpr size_t kTableHubSerialRequestLength = 49;
constexpr size_t kBleAddressOffset = 4;
constexpr size_t kTvHubSerialOffset = 4;
constexpr size_t kTvHubSerialLength = 16;

// Keeps the packed configuration in step with the 24 bytes the write request places after its
// two-byte head.
static_assert(Configuration::kSize == kConfigurationBytes);

// Zero-fills to `length`, then copies `head` to the front: Prefixed(128, {0x29}) is 0x29 followed
// by 127 zeros.
Report Prefixed(size_t length, std::initializer_list<uint8_t> head) {
  Report report(length, 0);
  std::copy(head.begin(), head.end(), report.begin());
  return report;
}

}  // namespace

Report CommandRequest(uint8_t command) { return {0x1B, command, 0, 0, 0}; }
Report CommandReply() { return {0x19, 0, 0, 0, 0}; }

std::string DecodeVersion(const Report& reply) {
  // Arguments are byte 4, byte 3, then bytes 1 and 2 little-endian: {0x19, 0x34, 0x12, 5, 2} gives
  // GetVersionString(2, 5, 4660).
  return utils::GetVersionString(reply[4], reply[3], reply[1] | reply[2] << 8);
}

Report BleAddressRequest() { return Prefixed(kMemoryReportLength, {0x28, 0x85, 0x08, 0x78}); }
Report BleAddressReply() { return Prefixed(kMemoryReportLength, {0x29}); }

int DecodeBleAddress(const Report& reply, std::string* address) {
  if (reply.size() <= kBleAddressOffset) return kBleAddressFailed;
  // The count comes from byte 3 and may not reach past the reply; a 128-byte reply allows at most
  // 124.
  const size_t count = reply[3];
  if (count == 0 || count > reply.size() - kBleAddressOffset) return kBleAddressFailed;
  // The hub stores the address last byte first.
  std::vector<uint8_t> bytes;
  // Count 6 with bytes 4 to 9 of a b c d e f yields f e d c b a.
  for (size_t i = kBleAddressOffset + count; i-- > kBleAddressOffset;) bytes.push_back(reply[i]);
  *address = utils::FormatIpAddress(bytes);
  return kOk;
}

Report TvHubSerialRequest() {
  return Prefixed(kMemoryReportLength, {0x28, 0x85, 0x08, 0xAA, 0x10});
}
Report TvHubSerialReply() { return Report(kMemoryReportLength, 0); }

// The serial ends at its first NUL; every other byte is kept as the hub stored
// it (the message layer makes the text valid UTF-8 on its way to clients).
int DecodeTvHubSerial(const Report& reply, std::string* serial) {
  // The serial occupies bytes 4 to 19, so 20 bytes are needed.
  if (reply.size() < kTvHubSerialOffset + kTvHubSerialLength) return kInvalidResultData;
  const auto first = reply.begin() + kTvHubSerialOffset;
  std::vector<uint8_t> bytes(first, first + kTvHubSerialLength);
  if (!utils::VerifySerialNumber(bytes)) return kInvalidResultData;
  *serial = std::string(bytes.begin(), std::find(bytes.begin(), bytes.end(), uint8_t{0}));
  return kOk;
}

Report TableHubSerialRequest() {
  return Prefixed(kTableHubSerialRequestLength,
                  {0x28, 0x85, 0x08, 0xBB, 0x1B, 0x00, 0x01, 0x30, 0x00, 0x00, 0x00, 0x0C});
}
Report TableHubSerialReply() { return Prefixed(kMemoryReportLength, {0x29}); }

int DecodeTableHubSerial(const Report& reply, std::string* serial) {
  // Bytes 12 to 23 are read, so 24 is the minimum.
  if (reply.size() < 24) return kInvalidResultData;
  // The hub keeps the serial's second half first.
  std::vector<uint8_t> bytes(12);
  // Bytes 18 to 23 go first, then bytes 12 to 17.
  std::copy_n(reply.begin() + 18, 6, bytes.begin());
  std::copy_n(reply.begin() + 12, 6, bytes.begin() + 6);
  if (!utils::VerifySerialNumber(bytes)) return kInvalidResultData;
  std::string text;
  if (!utils::FormatTablehubSerialNumber(bytes, &text)) return kInvalidResultData;
  *serial = std::move(text);
  return kOk;
}

Report ConfigurationReadRequest() { return Prefixed(kConfigurationReportLength, {0x80, 0x01}); }
Report ConfigurationReadReply() { return Prefixed(kConfigurationReportLength, {0x81}); }

int DecodeConfiguration(const Report& reply, Configuration* config) {
  if (reply.empty()) return kInvalidResultData;
  // The first byte is the report id; the unpacker sees the remaining 512 bytes.
  auto record = Configuration::Unpack(std::span(reply).subspan(1));
  if (!record) return kInvalidResultData;
  *config = *record;
  return kOk;
}

Report ConfigurationWriteRequest(const Configuration& config) {
  // The write shares the read's first byte 0x80 but has 0x00 second, and the packed configuration
  // follows from offset 2.
  Report report = Prefixed(kConfigurationReportLength, {0x80, 0x00});
  const auto bytes = config.Pack();
  std::copy(bytes.begin(), bytes.end(), report.begin() + 2);
  return report;
}

}  // namespace device::audio_hub_reports
