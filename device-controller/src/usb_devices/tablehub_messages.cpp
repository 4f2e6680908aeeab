/*
 * Builds and decodes the table hub's bulk messages. Numbers are written and read little-endian. A
 * reply is only checked over the bytes that arrived, as capped by the buffer size. The
 * download-mode request has a fixed size of 24 bytes: the command, the image size and a 16-byte
 * zero-padded version field.
 */
#include "usb_devices/tablehub_messages.h"

#include <algorithm>

#include "common/utils.h"
#include "common/component_codes.h"

namespace device::tablehub_messages {
namespace {

using code::kImageVersionFailed;
using code::kInvalidResultData;
using code::kOk;
constexpr uint32_t kVersionCommand = 0xFFFFCC07;
constexpr uint32_t kDownloadModeCommand = 0xFFFFCC03;
constexpr uint16_t kDownloadModeAck = 0xCC03;

// Writes the least significant byte first: 0x01020304 becomes 04 03 02 01.
void PutUint32(Message* message, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) message->push_back(static_cast<uint8_t>(value >> shift));
}

bool IsDigit(uint8_t byte) { return byte >= '0' && byte <= '9'; }

}  // namespace

// 8 bytes: the command, then a zero word.
Message VersionRequest() {
  Message request;
  PutUint32(&request, kVersionCommand);
  PutUint32(&request, 0);
  return request;
}

int DecodeVersion(const Message& reply, size_t received, std::string* version) {
  const size_t length = std::min(received, reply.size());
  // Only bytes 0 and 2 must be digits. Byte 1 is not checked, and byte 3 is skipped.
  if (length < 3 || !IsDigit(reply[0]) || !IsDigit(reply[2])) return kInvalidResultData;
  std::string build;
  // The build is read from the digits at index 4 up to a zero byte or the end of the received
  // bytes. Bytes "1.2.345\0" give major 1, minor 2 and build 345. An empty build gives 0.
  for (size_t i = 4; i < length && reply[i] != 0; ++i) {
    if (!IsDigit(reply[i])) return kInvalidResultData;
    build.push_back(static_cast<char>(reply[i]));
  }
  int build_number = 0;
  if (!build.empty() && !utils::StringToInt(build, &build_number)) return kInvalidResultData;
  *version = utils::GetVersionString(reply[0] - '0', reply[2] - '0', build_number);
  return kOk;
}

// Strictly shorter than 16 characters, so the field always keeps at least one closing zero byte.
bool FitsVersionField(const std::string& version) { return version.size() < kVersionFieldLength; }

int DownloadModeRequest(const std::string& version, uint32_t image_size, Message* request) {
  if (!FitsVersionField(version)) return kImageVersionFailed;
  Message message;
  PutUint32(&message, kDownloadModeCommand);
  PutUint32(&message, image_size);
  message.insert(message.end(), version.begin(), version.end());
  // Pads with zeros to 8 + 16 = 24 bytes, whatever the length of the version text.
  message.resize(8 + kVersionFieldLength, 0);
  *request = std::move(message);
  return kOk;
}

Message DownloadModeReply(const Message& request) {
  Message reply(kDownloadModeReplyLength, 0);
  std::copy_n(request.begin(), std::min(request.size(), reply.size()), reply.begin());
  return reply;
}

bool IsDownloadModeAccepted(const Message& reply, size_t received) {
  if (received < 2 || reply.size() < 4) return false;
  const uint16_t ack = static_cast<uint16_t>(reply[0] | reply[1] << 8);
  // The hub is accepted if its first two bytes read as the ack code, or if bytes 2 and 3 are zero.
  // The second test reads bytes 2 and 3 even when only 2 bytes arrived, so then they may still
  // hold the request's copied bytes.
  return ack == kDownloadModeAck || (reply[2] == 0 && reply[3] == 0);
}

bool DecodeProgress(const Message& reply, size_t received, uint32_t* percent) {
  if (received < kProgressReplyLength || reply.size() < kProgressReplyLength) return false;
  // The bytes are read as a little-endian 32-bit value.
  const uint32_t value = static_cast<uint32_t>(reply[0]) | reply[1] << 8 | reply[2] << 16 |
                         static_cast<uint32_t>(reply[3]) << 24;
  if (value > kProgressDone) return false;
  *percent = value;
  return true;
}

}  // namespace device::tablehub_messages
