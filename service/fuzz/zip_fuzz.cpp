// A downloaded firmware package, any bytes, unpacked beside itself within
// small caps: what lands on disk stays inside the package's folder and within
// the caps, and a refused package leaves nothing behind.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "download/zip_extractor.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxEntryBytes = 64 * 1024;
constexpr std::uint64_t kMaxTotalBytes = 256 * 1024;

std::uint64_t BytesBelow(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_symlink()) std::abort();  // nothing may point elsewhere
    if (entry.is_regular_file()) {
      if (entry.file_size() > kMaxEntryBytes) std::abort();
      total += entry.file_size();
    }
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vexa::test::TempFolder folder;
  folder.Clear();
  const std::string package =
      folder.Write("downloads/package.zip", std::string(reinterpret_cast<const char*>(data), size));
  const vexa::service::ZipExtractor extractor({kMaxEntryBytes, kMaxTotalBytes});
  std::string unpacked;
  const int result = extractor.UnzipFile(package, &unpacked);

  const fs::path expected = folder.path() / "downloads" / "package-unzipped";
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    if (entry.path().filename() != "downloads") std::abort();
  }
  for (const auto& entry : fs::directory_iterator(folder.path() / "downloads")) {
    if (entry.path() != package && (result != 0 || entry.path() != expected)) std::abort();
  }
  if (result == 0 && (fs::path(unpacked) != expected || BytesBelow(expected) > kMaxTotalBytes)) std::abort();
  return 0;
}
