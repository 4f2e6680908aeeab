#pragma once

// Reader of an unpacked firmware package: the image file of each component
// kind inside the package folder, and the version file beside it.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/device_types.h"

namespace device {

inline constexpr char kVideoBinaryFile[] = "VIDEO.bin";
inline constexpr char kEepromBinaryFile[] = "EEPROM.bin";
inline constexpr char kVideoBleBinaryFile[] = "VIDEOBLE.bin";
inline constexpr char kAudioBinaryFile[] = "AUDIO.bin";
inline constexpr char kCodecBinaryFile[] = "CODEC.bin";
inline constexpr char kAudioBleBinaryFile[] = "AUDIOBLE.bin";
inline constexpr char kTableHubBinaryFile[] = "TABLEHUB.bin";

// The versions a package brings, as its version file gives them; each text is
// empty unless the file set it.
struct image_version {
  std::string tablehub_version;
  std::string tvhub_version;
  std::string tvhub_ble_version;
  std::string micpod_version;
  std::string splitter_version;
  std::string video_version;
  std::string video_ble_version;
  std::string eeprom_version;
  std::string audio_version;
  std::string audio_ble_version;
  std::string codec_version;
  std::string package_version;
  std::string release_date;
  std::string release_note_url;

  bool operator==(const image_version&) const = default;
};

class ImageProvider {
 public:
  // Larger image files are refused: no component takes an image near this size,
  // and the package comes from outside.
  static constexpr std::uintmax_t kMaxImageSize = 64u * 1024u * 1024u;

  virtual ~ImageProvider() = default;

  // The paths may be set while another thread reads the package: an update
  // check sets them while a report of the product's previous update reads them.
  void SetImagePath(const std::string& path);
  void SetVersionFilePath(const std::string& path);

  // The image of one component kind, found by name, ignoring case, anywhere
  // below the package folder. False for a kind without an image, a missing or
  // unreadable file, or one larger than kMaxImageSize; `*out` is then untouched.
  bool GetImageData(DeviceType type, std::vector<std::uint8_t>* out) const;

  // Parses the version file: one "key:value" or "key-value" a line, blanks
  // removed, keys compared ignoring case, '_' in values read as '.', a value
  // ending at its next ':' or '-', later lines winning. Every field of `*out`
  // is replaced; a missing file gives all fields empty. False only while no
  // version-file path is set.
  bool GetImageVersions(image_version* out) const;

 private:
  std::string ImagePath() const;
  std::string VersionFilePath() const;

  mutable std::mutex paths_mutex_;
  std::string image_path_;
  std::string version_file_path_;
};

}  // namespace device
