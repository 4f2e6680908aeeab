// Replies of the audio hub (HID reports) and of the table hub (bulk
// messages), including replies shorter than the buffer they were read into.
// Checked: what a decoder hands out is what the reply holds, read back from
// the decoder's answer (numbers, addresses and serials from their texts); a
// configuration written back is the reply's record byte for byte, reserved
// bytes included; and a table hub reply is judged on the bytes that arrived,
// never on what the buffer held before.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "common/device_types.h"
#include "fuzz_input.h"
#include "read_back.h"
#include "usb_devices/audio_hub_reports.h"
#include "usb_devices/tablehub_messages.h"

namespace {

namespace audio = device::audio_hub_reports;
namespace table = device::tablehub_messages;
using Bytes = std::vector<std::uint8_t>;
using vexa::fuzz::HexPairs;
using vexa::fuzz::VersionNumbers;

// A HID report is read into a buffer of the reply's own length, and a short
// read leaves the rest of it as it was: the decoders see that buffer.
Bytes Filled(Bytes reply, const std::string& bytes) {
  std::copy_n(bytes.begin(), std::min(bytes.size(), reply.size()), reply.begin());
  return reply;
}

std::size_t Zeros(Bytes::const_iterator first, Bytes::const_iterator last) {
  return static_cast<std::size_t>(std::count(first, last, std::uint8_t{0}));
}

void AudioHubVersion(const std::string& bytes) {
  const Bytes reply = Filled(audio::CommandReply(), bytes);
  const auto numbers = VersionNumbers(audio::DecodeVersion(reply), 3);
  FUZZ_CHECK(numbers && (*numbers)[0] == reply[4] && (*numbers)[1] == reply[3] &&
        (*numbers)[2] == (reply[1] | reply[2] << 8));
}

// The hub stores the address length at byte 3 and the address from byte 4,
// last byte first.
void BleAddress(const std::string& bytes) {
  const Bytes reply = Filled(audio::BleAddressReply(), bytes);
  std::string address = "untouched";
  const std::size_t count = reply[3];
  const bool fits = count >= 1 && 4 + count <= reply.size();
  FUZZ_CHECK((audio::DecodeBleAddress(reply, &address) == 0) == fits);
  if (!fits) {
    FUZZ_CHECK(address == "untouched");
    return;
  }
  const auto read_back = vexa::fuzz::ColonHexPairs(address);
  FUZZ_CHECK(read_back && read_back->size() == count &&
        std::equal(read_back->begin(), read_back->end(), reply.rbegin() + (reply.size() - 4 - count)));
}

// Sixteen bytes from byte 4, up to the first zero byte; refused when eight of
// the sixteen are zero.
void TvHubSerial(const std::string& bytes) {
  const Bytes reply = Filled(audio::TvHubSerialReply(), bytes);
  std::string serial = "untouched";
  const bool plausible = Zeros(reply.begin() + 4, reply.begin() + 20) < 8;
  FUZZ_CHECK((audio::DecodeTvHubSerial(reply, &serial) == 0) == plausible);
  if (!plausible) {
    FUZZ_CHECK(serial == "untouched");
    return;
  }
  FUZZ_CHECK(serial.size() <= 16 && serial.find('\0') == std::string::npos &&
        std::equal(serial.begin(), serial.end(), reply.begin() + 4,
                   [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; }) &&
        (serial.size() == 16 || reply[4 + serial.size()] == 0));
}

// Twelve bytes, the half at byte 18 first, then the half at byte 12, shown as
// "xxxx:xxxxxxxx:xxxxxxxxxxxx".
void TableHubSerial(const std::string& bytes) {
  const Bytes reply = Filled(audio::TableHubSerialReply(), bytes);
  Bytes serial_bytes(reply.begin() + 18, reply.begin() + 24);
  serial_bytes.insert(serial_bytes.end(), reply.begin() + 12, reply.begin() + 18);
  std::string serial = "untouched";
  const bool plausible = Zeros(serial_bytes.begin(), serial_bytes.end()) < 8;
  FUZZ_CHECK((audio::DecodeTableHubSerial(reply, &serial) == 0) == plausible);
  if (!plausible) {
    FUZZ_CHECK(serial == "untouched");
    return;
  }
  FUZZ_CHECK(serial.size() == 26 && HexPairs(serial, {1, 5}) == serial_bytes);
}

// What is read is written back unchanged, reserved bytes included.
void Configuration(const std::string& bytes) {
  const Bytes reply = Filled(audio::ConfigurationReadReply(), bytes);
  device::Configuration config;
  FUZZ_CHECK(audio::DecodeConfiguration(reply, &config) == 0);
  const Bytes request = audio::ConfigurationWriteRequest(config);
  FUZZ_CHECK(request.size() == reply.size() && request[0] == 0x80 && request[1] == 0x00 &&
        std::equal(reply.begin() + 1, reply.begin() + 1 + device::Configuration::kSize, request.begin() + 2) &&
        Zeros(request.begin() + 2 + device::Configuration::kSize, request.end()) ==
            request.size() - 2 - device::Configuration::kSize);
}

// The same answer whatever the buffer holds past the bytes that arrived.
template <typename Decode>
void SameWhateverFollows(Bytes reply, std::size_t received, std::uint8_t garbage, Decode decode) {
  const auto first = decode(reply);
  for (std::size_t i = received; i < reply.size(); ++i) reply[i] ^= garbage;
  FUZZ_CHECK(decode(reply) == first);
}

void TableHubReplies(const std::string& bytes, std::size_t received, std::uint8_t garbage) {
  const Bytes reply(bytes.begin(), bytes.end());
  SameWhateverFollows(reply, received, garbage, [received](const Bytes& r) {
    std::string version;
    const int result = table::DecodeVersion(r, received, &version);
    return std::make_pair(result, version);
  });
  SameWhateverFollows(reply, received, garbage, [received](const Bytes& r) {
    std::uint32_t percent = 1000;
    const bool result = table::DecodeProgress(r, received, &percent);
    FUZZ_CHECK(result ? percent <= table::kProgressDone : percent == 1000);
    return std::make_pair(result, percent);
  });

  std::string version;
  if (table::DecodeVersion(reply, received, &version) == 0) {
    // The major and minor numbers are the digits the hub sent at bytes 0 and 2.
    const auto numbers = VersionNumbers(version, 3);
    FUZZ_CHECK(numbers && (*numbers)[0] == static_cast<unsigned>(reply[0] - '0') &&
          (*numbers)[1] == static_cast<unsigned>(reply[2] - '0'));
  }
}

// The download-mode request carries the size and the version text, and the
// reply, read into the request's first bytes, is accepted on what the hub
// sent: 03 CC first, or zeros at bytes 2 and 3.
void DownloadMode(const std::string& version, std::uint32_t image_size, const std::string& sent,
                  std::size_t received) {
  table::Message request;
  const int result = table::DownloadModeRequest(version, image_size, &request);
  FUZZ_CHECK((result == 0) == (version.size() < table::kVersionFieldLength));
  if (result != 0) return;
  FUZZ_CHECK(request.size() == 8 + table::kVersionFieldLength);
  FUZZ_CHECK(request[0] == 0x03 && request[1] == 0xCC && request[2] == 0xFF && request[3] == 0xFF);
  FUZZ_CHECK((request[4] | request[5] << 8 | request[6] << 16 | std::uint32_t{request[7]} << 24) == image_size);
  FUZZ_CHECK(std::equal(version.begin(), version.end(), request.begin() + 8,
                   [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; }) &&
        Zeros(request.begin() + 8 + version.size(), request.end()) ==
            table::kVersionFieldLength - version.size());

  table::Message reply = table::DownloadModeReply(request);
  const std::size_t arrived = std::min({received, sent.size(), reply.size()});
  std::copy_n(sent.begin(), arrived, reply.begin());
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(sent[i]); };
  const bool acknowledged = arrived >= 2 && byte(0) == 0x03 && byte(1) == 0xCC;
  const bool zeros = arrived >= 4 && byte(2) == 0 && byte(3) == 0;
  FUZZ_CHECK(table::IsDownloadModeAccepted(reply, arrived) == (acknowledged || zeros));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::FuzzInput input(data, size);
  const std::uint8_t kind = input.Byte();
  const std::size_t received = input.Byte();
  const std::uint8_t garbage = input.Byte() | 1;
  switch (kind % 8) {
    case 0: AudioHubVersion(input.Rest()); break;
    case 1: BleAddress(input.Rest()); break;
    case 2: TvHubSerial(input.Rest()); break;
    case 3: TableHubSerial(input.Rest()); break;
    case 4: Configuration(input.Rest()); break;
    case 5: TableHubReplies(input.Rest(), received, garbage); break;
    default: {
      const std::string version = input.Text(20);
      const std::uint32_t image_size = input.U32();
      DownloadMode(version, image_size, input.Rest(), received);
    }
  }
  return 0;
}
