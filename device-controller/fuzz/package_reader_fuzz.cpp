// The unpacked package as the update server shipped it: the version file, and
// an image file under a name of the package's choosing.
//
// The version file is written here from lines the input describes: known
// keys in any letter case, ':' or '-' after them, values with spaces strewn
// in and other text after a further separator, among lines of other text that
// assign nothing. Each version read is the value of the key's last line, its
// spaces gone and '_' read as '.'; a key no line names stays empty. An image
// is found exactly when its file name is the kind's, letter case aside, and
// reads back byte for byte.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "common/image_provider.h"
#include "common/utils.h"
#include "fuzz_input.h"
#include "temp_folder.h"

namespace {

using device::image_version;

struct Key {
  const char* name;
  std::string image_version::*field;
  bool major_and_build;  // the camera BLE keeps major and build alone
};

const Key kKeys[] = {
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
constexpr std::size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

const std::pair<DeviceType, const char*> kImages[] = {
    {DeviceType::kVideo, device::kVideoBinaryFile},       {DeviceType::kEeprom, device::kEepromBinaryFile},
    {DeviceType::kVideoBle, device::kVideoBleBinaryFile}, {DeviceType::kAudio, device::kAudioBinaryFile},
    {DeviceType::kCodec, device::kCodecBinaryFile},       {DeviceType::kAudioBle, device::kAudioBleBinaryFile},
    {DeviceType::kTableHub, device::kTableHubBinaryFile},
};

std::string Without(std::string text, const std::string& dropped) {
  std::erase_if(text, [&](char c) { return dropped.find(c) != std::string::npos; });
  return text;
}

// Spaces put into `text` where the input says.
std::string Strewn(const std::string& text, std::uint32_t where) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (where >> (i % 32) & 1) out += ' ';
    out += text[i];
  }
  return out;
}

std::string WithCase(std::string text, std::uint32_t upper) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    text[i] = static_cast<char>(upper >> (i % 32) & 1 ? std::toupper(c) : std::tolower(c));
  }
  return text;
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Writes the version file and returns what each field must read.
std::string VersionFile(vexa::fuzz::FuzzInput& input, image_version* expected) {
  std::string file;
  for (int lines = input.Byte() % 16; lines > 0 && !input.Empty(); --lines) {
    const std::uint8_t kind = input.Byte();
    if (kind & 1) {
      // Other text: without a separator it assigns nothing.
      file += Without(input.Text(64), ":-\n") + "\n";
      continue;
    }
    const Key& key = kKeys[(kind >> 1) % kKeyCount];
    const std::string value = Without(input.Text(24), ":- \n");
    const std::uint32_t spaces = input.U32();
    std::string line = Strewn(WithCase(key.name, input.U32()), spaces) + ((kind & 0x40) ? ":" : "-") +
                       Strewn(value, spaces >> 7);
    // An empty value is no value: what follows it would be taken instead.
    if (value.empty()) {
      file += line + "\n";
      continue;
    }
    if (kind & 0x80) line += ":" + Without(input.Text(16), "\n");
    file += line + "\n";
    std::string read = value;
    std::replace(read.begin(), read.end(), '_', '.');
    expected->*key.field = key.major_and_build ? device::utils::ConvertToMajorBuildVersionString(read) : read;
  }
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vexa::test::TempFolder folder;
  folder.Clear();
  vexa::fuzz::FuzzInput input(data, size);
  std::string image_name = input.Text(32);
  const std::string image = input.LongText();
  image_version expected;
  const std::string version_file = folder.Write("version.txt", VersionFile(input, &expected));
  const std::string package = (folder.path() / "package").string();
  // One plain path component.
  image_name = Without(image_name, std::string("/\0", 2));
  const bool has_image = !image_name.empty() && image_name != "." && image_name != "..";
  if (has_image) folder.Write("package/sub/" + image_name, image);

  device::ImageProvider provider;
  provider.SetImagePath(package);
  provider.SetVersionFilePath(version_file);
  image_version versions;
  versions.codec_version = "untouched";
  FUZZ_CHECK(provider.GetImageVersions(&versions) && versions == expected);

  for (const auto& [kind, file_name] : kImages) {
    std::vector<std::uint8_t> bytes = {1, 2, 3};
    const bool found = provider.GetImageData(kind, &bytes);
    const bool named = has_image && SameIgnoringCase(image_name, file_name);
    FUZZ_CHECK(found == named && (found ? std::string(bytes.begin(), bytes.end()) == image
                                   : bytes == std::vector<std::uint8_t>{1, 2, 3}));
  }
  return 0;
}
