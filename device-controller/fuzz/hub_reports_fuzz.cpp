// Replies of the audio hub (HID reports) and of the table hub (bulk messages),
// including replies shorter than the buffer they were read into.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/device_types.h"
#include "fuzz_input.h"
#include "usb_devices/audio_hub_reports.h"
#include "usb_devices/tablehub_messages.h"

namespace {

namespace audio = device::audio_hub_reports;
namespace table = device::tablehub_messages;

// A HID report is read into a buffer of the reply's own length, and a short
// read leaves the rest of it as it was: the decoders see that buffer.
std::vector<std::uint8_t> Filled(std::vector<std::uint8_t> reply, const std::string& bytes) {
  std::copy_n(bytes.begin(), std::min(bytes.size(), reply.size()), reply.begin());
  return reply;
}

void DecodeAudioHubReply(std::uint8_t kind, const std::string& bytes) {
  std::string text;
  switch (kind % 5) {
    case 0: audio::DecodeVersion(Filled(audio::CommandReply(), bytes)); break;
    case 1: audio::DecodeBleAddress(Filled(audio::BleAddressReply(), bytes), &text); break;
    case 2: audio::DecodeTvHubSerial(Filled(audio::TvHubSerialReply(), bytes), &text); break;
    case 3: audio::DecodeTableHubSerial(Filled(audio::TableHubSerialReply(), bytes), &text); break;
    default: {
      device::Configuration config;
      if (audio::DecodeConfiguration(Filled(audio::ConfigurationReadReply(), bytes), &config) == 0 &&
          audio::ConfigurationWriteRequest(config).empty()) {
        std::abort();
      }
    }
  }
}

void DecodeTableHubReply(const std::vector<std::uint8_t>& reply, std::size_t received) {
  std::string version;
  if (table::DecodeVersion(reply, received, &version) == 0) {
    table::Message request;
    table::DownloadModeRequest(version, 1, &request);
  }
  table::IsDownloadModeAccepted(reply, received);
  std::uint32_t percent = 0;
  if (table::DecodeProgress(reply, received, &percent) && percent > table::kProgressDone) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vexa::fuzz::FuzzInput input(data, size);
  const std::uint8_t kind = input.Byte();
  // A bulk transfer may claim more bytes than the buffer holds.
  const std::size_t received = input.Byte();
  const std::string rest = input.Rest();
  if (kind & 0x80) {
    DecodeTableHubReply(std::vector<std::uint8_t>(rest.begin(), rest.end()), received);
  } else {
    DecodeAudioHubReply(kind, rest);
  }
  return 0;
}
