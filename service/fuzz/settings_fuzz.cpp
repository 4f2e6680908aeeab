// The user's settings file and the test configuration, any text: read as the
// service reads them at start, and the settings file written back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "download/signing_keys.h"
#include "fuzz_input.h"
#include "managers/settings_manager.h"
#include "platform/linux/platform_utils.h"
#include "temp_folder.h"

namespace {

namespace platform = vexa::service::platform;

// The configuration folder of the process, moved into a scratch folder so the
// user's own files are never read or written.
class ConfigHome {
 public:
  ConfigHome() { setenv("XDG_CONFIG_HOME", folder_.path().c_str(), 1); }
  const vexa::test::TempFolder& folder() const { return folder_; }

 private:
  vexa::test::TempFolder folder_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ConfigHome home;
  const auto files = vexa::fuzz::SplitInput(std::string_view(reinterpret_cast<const char*>(data), size),
                                            "\n@@\n", 2);
  home.folder().Clear();
  home.folder().Write(std::string(platform::kVexaDirectory) + "/" + platform::kVexaSettingsFileName, files[0]);
  home.folder().Write(std::string(platform::kVexaDirectory) + "/" + platform::kVexaTestConfigFileName, files[1]);

  platform::GetTestConfig(platform::kVexaTestConfigServer);
  platform::FindTestConfig("signing_modulus");
  const int level = platform::GetDefaultLogLevel();
  if (level < 0 || level > 6) std::abort();
  vexa::service::SigningKeys::FromTestConfig();

  vexa::service::SettingsManager settings;
  std::map<std::string, std::string> values;
  settings.ReadConfigs(&values);
  // A stored setting reads back as written, whatever the file held before.
  if (platform::SaveRoomName("room") == 0) {
    std::string name;
    if (platform::GetRoomName(name) != 0 || name != "room") std::abort();
  }
  return 0;
}
