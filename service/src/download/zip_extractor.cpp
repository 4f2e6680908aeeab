/*
 * Opens a package read-only with libzip, creates the target folder exclusively, and lets an
 * Unpacker walk the entries in index order. For each entry it checks the name, creates any missing
 * parent folders and streams the inflated bytes into a new file, counting them against the
 * per-entry limit and a running total for the package. The first entry that fails ends the walk,
 * and UnzipFile then removes the whole folder.
 */
#include "download/zip_extractor.h"

#include <sys/stat.h>
#include <zip.h>

#include <memory>
#include <string_view>
#include <vector>

#include "common/service_utils.h"
#include "common/vexa_core_error.h"
#include "download/download_removal.h"
#include "download/local_file.h"
#include "logging/service_logger.h"
#include "platform/linux/platform_utils.h"

namespace vexa::service {

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;
using EntryPtr = std::unique_ptr<zip_file_t, EntryCloser>;

// An entry may only name a place inside the unpack folder: relative, and
// never climbing out through "..".
bool IsSafeEntryName(std::string_view name) {
  // For example "a/../b" splits into "a", ".." and "b" and is refused, as is "/etc/x"; "a..b" is a
  // single segment and passes.
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  // Looping while start equals size still checks the last segment, so a name ending in "/.." is
  // caught.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Unpacks one archive into one folder, counting the bytes written against
// the limits.
class Unpacker {
 public:
  Unpacker(zip_t* archive, std::string folder, const ZipExtractor::Limits& limits)
      : archive_(archive), folder_(std::move(folder)), limits_(limits) {}

  bool UnpackAll() {
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    for (zip_int64_t index = 0; index < count; ++index) {
      if (!UnpackEntry(static_cast<zip_uint64_t>(index))) return false;
    }
    // A negative count, which is a libzip error, fails; zero entries succeeds and leaves an empty
    // folder.
    return count >= 0;
  }

 private:
  bool UnpackEntry(zip_uint64_t index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0) {
      Log(kLogError, "Error reading zipped entry {0}", index);
      return false;
    }
    const std::string name = stat.name;
    if (!IsSafeEntryName(name)) {
      Log(kLogError, "Refusing zipped file {0}: it leads out of the unzip folder", name);
      return false;
    }
    const std::string path = platform::AddPathComponent(folder_, name);
    // IsSafeEntryName has already ruled out an empty name, so back() is valid; a trailing slash
    // marks a folder entry.
    if (name.back() == '/') return MakeFolder(path);
    // Packages do not always list the folders of their files.
    if (const auto slash = name.rfind('/'); slash != std::string::npos &&
        !MakeFolder(platform::AddPathComponent(folder_, name.substr(0, slash)))) {
      return false;
    }
    // The stated size only refuses early; a missing or false size is caught while copying.
    if ((stat.valid & ZIP_STAT_SIZE) != 0 && !WithinLimits(name, stat.size)) return false;
    return CopyEntry(index, name, path);
  }

  bool MakeFolder(const std::string& path) {
    if (platform::MakeDirectory(path)) return true;
    Log(kLogError, "Error creating directory to unzipped file {0}", path);
    return false;
  }

  bool WithinLimits(const std::string& name, std::uint64_t entry_bytes) {
    // The subtraction cannot wrap because total_bytes_ only grows by counts that passed this
    // check. With the defaults and 900 MiB already written, a 200 MiB entry passes the 256 MiB
    // entry limit but is over the 124 MiB left.
    if (entry_bytes <= limits_.max_entry_bytes &&
        entry_bytes <= limits_.max_total_bytes - total_bytes_) {
      return true;
    }
    Log(kLogError, "Zipped file {0} is larger than the unzip limit", name);
    return false;
  }

  // Streams the entry into a new file, holding what is actually inflated to
  // the limits: the sizes an archive states may lie.
  bool CopyEntry(zip_uint64_t index, const std::string& name, const std::string& path) {
    EntryPtr entry(zip_fopen_index(archive_, index, 0));
    if (!entry) {
      Log(kLogError, "Error opening zipped file {0}", name);
      return false;
    }
    // Created exclusively, so a second entry with a name already unpacked fails here and refuses
    // the package.
    LocalFile out(path);
    if (!out.IsOpen()) {
      Log(kLogError, "Error writing zipped file {0}", name);
      return false;
    }
    std::vector<char> chunk(kChunkBytes);
    std::uint64_t entry_bytes = 0;
    for (;;) {
      const zip_int64_t n = zip_fread(entry.get(), chunk.data(), chunk.size());
      if (n < 0) {
        Log(kLogError, "Error reading zipped content {0}", name);
        return false;
      }
      if (n == 0) break;
      entry_bytes += static_cast<std::uint64_t>(n);
      // Checked before writing, so the chunk that crosses a limit never reaches disk.
      if (!WithinLimits(name, entry_bytes)) return false;
      if (!out.Write(chunk.data(), static_cast<std::size_t>(n))) {
        Log(kLogError, "Error writing zipped file {0}", name);
        return false;
      }
    }
    total_bytes_ += entry_bytes;
    // A partial file left by any early return stays until UnzipFile removes the folder.
    if (!out.Close()) {
      Log(kLogError, "Error writing zipped file {0}", name);
      return false;
    }
    return true;
  }

  zip_t* archive_;
  std::string folder_;
  const ZipExtractor::Limits& limits_;
  std::uint64_t total_bytes_ = 0;
};

}  // namespace

ZipExtractor::ZipExtractor() : ZipExtractor(Limits{}) {}

ZipExtractor::ZipExtractor(Limits limits) : limits_(limits) {}

int ZipExtractor::UnzipFile(const std::string& package, std::string* folder) const {
  if (package.empty()) return kDownloadInvalidZipPath;
  // For "dl/fw.zip" this gives "dl/fw-unzipped".
  const std::string target = RemoveLastPathExtension(package) + "-unzipped";

  int error = 0;
  ArchivePtr archive(zip_open(package.c_str(), ZIP_RDONLY, &error));
  if (!archive) {
    Log(kLogError, "Error unzip file {0}. Error: {1}", package, error);
    return kDownloadUnzipFailed;
  }
  // Made exclusively: the folder is new and ours, so nothing in it can have
  // been planted beforehand, and removing it after a refusal is safe.
  if (::mkdir(target.c_str(), 0700) != 0) {
    Log(kLogError, "Error creating directory to unzipped file {0}", target);
    return kDownloadUnzipFailed;
  }
  Unpacker unpacker(archive.get(), target, limits_);
  if (!unpacker.UnpackAll()) {
    RemoveDownload(target);
    return kDownloadUnzipFailed;
  }
  *folder = target;
  return 0;
}

}  // namespace vexa::service
