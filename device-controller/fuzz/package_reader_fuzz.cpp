// The unpacked package as the update server shipped it: the version file's
// text, and an image file under a name of the package's choosing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/image_provider.h"
#include "fuzz_input.h"
#include "temp_folder.h"

namespace {

// Names that a package could carry: one plain path component.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name.size() < 64 && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vexa::test::TempFolder folder;
  folder.Clear();
  vexa::fuzz::FuzzInput input(data, size);
  const std::string image_name = input.Text();
  const std::string image = input.LongText();
  const std::string version_file = folder.Write("version.txt", input.Rest());
  const std::string package = (folder.path() / "package").string();
  if (IsPlainName(image_name)) folder.Write("package/sub/" + image_name, image);

  device::ImageProvider provider;
  provider.SetImagePath(package);
  provider.SetVersionFilePath(version_file);
  device::image_version versions;
  if (!provider.GetImageVersions(&versions)) std::abort();

  for (int kind = 0; kind <= 13; ++kind) {
    std::vector<std::uint8_t> bytes;
    if (provider.GetImageData(static_cast<DeviceType>(kind), &bytes) &&
        std::string(bytes.begin(), bytes.end()) != image) {
      std::abort();
    }
  }
  return 0;
}
