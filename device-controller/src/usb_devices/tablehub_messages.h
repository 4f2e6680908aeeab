#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The bulk messages of the table hub. Replies are judged on the bytes that
// actually arrived, never on what the read buffer held before.
namespace device::tablehub_messages {

using Message = std::vector<uint8_t>;

constexpr size_t kVersionReplyLength = 40;
constexpr size_t kVersionRetryReplyLength = 20;
constexpr size_t kDownloadModeReplyLength = 8;
constexpr size_t kProgressReplyLength = 4;
constexpr size_t kImageChunkLength = 512;
constexpr size_t kVersionFieldLength = 16;
constexpr uint32_t kProgressDone = 100;

Message VersionRequest();

// 0 and the version text, or 10011 for a reply that is too short or holds
// anything but digits where the version numbers stand.
int DecodeVersion(const Message& reply, size_t received, std::string* version);

// Whether a version text fits the download-mode request's field together
// with its closing zero byte.
bool FitsVersionField(const std::string& version);

// 0 and the 24-byte request, or 10018 when the version text does not fit its
// field.
int DownloadModeRequest(const std::string& version, uint32_t image_size, Message* request);

// The reply buffer as the hub's reply is read into: the request's first bytes.
Message DownloadModeReply(const Message& request);
bool IsDownloadModeAccepted(const Message& reply, size_t received);

// The hub's percentage, or false for a reply too short to hold one or a value
// above 100, which no hub applying an image reports.
bool DecodeProgress(const Message& reply, size_t received, uint32_t* percent);

}  // namespace device::tablehub_messages
