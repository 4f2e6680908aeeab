/*
 * Locates and reads a firmware package. ImageFileName maps each component kind to its image file
 * name, and GetImageData finds that file under the image folder and loads it if it is within
 * kMaxImageSize. GetImageVersions passes each version-file line through ApplyVersionLine, which
 * matches the line's key against kVersionKeys and stores the value into the image_version field
 * that key names. The two paths are the only shared state: each read copies its path under
 * paths_mutex_ and then does its file work without the lock, so a path set meanwhile takes effect
 * on the next call.
 */
#include "common/image_provider.h"

#include <algorithm>
#include <filesystem>

#include "common/utils.h"
#include "platform/platform_utils.h"

namespace device {
namespace {

// Component kinds outside the switch give nullptr, which GetImageData turns into false.
const char* ImageFileName(DeviceType type) {
  switch (type) {
    case DeviceType::kVideo:
      return kVideoBinaryFile;
    case DeviceType::kEeprom:
      return kEepromBinaryFile;
    case DeviceType::kVideoBle:
      return kVideoBleBinaryFile;
    case DeviceType::kAudio:
      return kAudioBinaryFile;
    case DeviceType::kCodec:
      return kCodecBinaryFile;
    case DeviceType::kAudioBle:
      return kAudioBleBinaryFile;
    case DeviceType::kTableHub:
      return kTableHubBinaryFile;
    default:
      return nullptr;
  }
}

struct VersionKey {
  const char* key;
  // Pointer to the image_version member that a matching key fills, so one loop serves every key.
  std::string image_version::*field;
  bool major_build_only;  // the camera BLE keeps major and build alone
};

// Several keys share a field, such as "video" and the build key above it; each line overwrites, so
// whichever of them comes last in the file wins.
constexpr VersionKey kVersionKeys[] = {
    {"Mervane_TableHub", &image_version::tablehub_version, false},
    {"Mervane_TVHub", &image_version::tvhub_version, false},
    {"Mervane_Audio", &image_version::tvhub_ble_version, false},
    {"Mervane_MicPod", &image_version::micpod_version, false},
    {"Mervane_Splitter", &image_version::splitter_version, false},
    {"Mervane_VideoBuild", &image_version::video_version, false},
    {"video", &image_version::video_version, false},
    {"Mervane_BLE", &image_version::video_ble_version, true},
    {"videoble", &image_version::video_ble_version, true},
    {"eeprom", &image_version::eeprom_version, false},
    {"audio", &image_version::audio_version, false},
    {"audioble", &image_version::audio_ble_version, false},
    {"codec", &image_version::codec_version, false},
    {"Mervane_System_Version", &image_version::package_version, false},
    {"system_version", &image_version::package_version, false},
    {"Mervane_Release_Date", &image_version::release_date, false},
    {"release_date", &image_version::release_date, false},
    {"release_note_url", &image_version::release_note_url, false},
};

void ApplyVersionLine(const std::string& line, image_version* versions) {
  // Blanks are removed before splitting, so " video : 1_2_3 " gives the pieces "video" and
  // "1_2_3", and the value is stored as "1.2.3".
  const std::vector<std::string> pieces = utils::SplitString(utils::TrimString(line, ' '), ":-");
  // A line without a value, such as a bare key or an empty line, changes nothing.
  if (pieces.size() < 2) {
    return;
  }
  std::string value = pieces[1];
  std::replace(value.begin(), value.end(), '_', '.');
  for (const VersionKey& entry : kVersionKeys) {
    // Keys are distinct, so at most one entry matches; comparing whole texts keeps "video" from
    // matching "videoble".
    if (utils::EqualStrings(pieces[0], entry.key, true)) {
      // For the BLE keys "1_2_345" becomes "1.2.345" and then "1.345".
      versions->*entry.field = entry.major_build_only ? utils::ConvertToMajorBuildVersionString(value) : value;
      return;
    }
  }
}

}  // namespace

void ImageProvider::SetImagePath(const std::string& path) {
  std::lock_guard lock(paths_mutex_);
  image_path_ = path;
}

void ImageProvider::SetVersionFilePath(const std::string& path) {
  std::lock_guard lock(paths_mutex_);
  version_file_path_ = path;
}

std::string ImageProvider::ImagePath() const {
  std::lock_guard lock(paths_mutex_);
  return image_path_;
}

std::string ImageProvider::VersionFilePath() const {
  std::lock_guard lock(paths_mutex_);
  return version_file_path_;
}

bool ImageProvider::GetImageData(DeviceType type, std::vector<std::uint8_t>* out) const {
  const char* name = ImageFileName(type);
  // Read once, so the whole call uses one folder even if SetImagePath runs meanwhile.
  const std::string folder = ImagePath();
  std::string path;
  if (out == nullptr || folder.empty() || name == nullptr || !platform::utils::FindFileInDir(folder, name, &path)) {
    return false;
  }
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  // The size is checked before reading, so an oversized file is refused without being loaded.
  if (error || size > kMaxImageSize) {
    return false;
  }
  std::vector<std::uint8_t> bytes;
  // Checked again after reading, in case the file grew in between.
  if (!utils::ReadBinaryFileContent(path, &bytes) || bytes.size() > kMaxImageSize) {
    return false;
  }
  *out = std::move(bytes);
  return true;
}

bool ImageProvider::GetImageVersions(image_version* out) const {
  const std::string version_file = VersionFilePath();
  if (out == nullptr || version_file.empty()) {
    return false;
  }
  std::vector<std::string> lines;
  // The result is ignored: an unreadable file just leaves lines empty.
  utils::ReadFileContent(version_file, &lines);
  // Filled from scratch and moved out at the end, so fields absent from the file come back empty
  // instead of keeping the caller's earlier values.
  image_version versions;
  for (const std::string& line : lines) {
    ApplyVersionLine(line, &versions);
  }
  *out = std::move(versions);
  return true;
}

}  // namespace device
