// A downloaded firmware package built from the input: its entries' names,
// kinds (file or folder), sizes and contents, packed with libzip and handed
// to the unpacker within limits the input picks. Building the archive here
// lets the fuzzer explore names and sizes, where the unpacker's decisions
// lie, rather than the archive's bytes, which only libzip reads.
//
// Checked: nothing lands outside the unpack folder; a refused package leaves
// no folder; an accepted one holds every entry exactly as packed, nothing
// more, within the limits; and a package of plain names within the limits
// is accepted.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.h"
#include "download/zip_extractor.h"
#include "fuzz_input.h"
#include "support/zip_builder.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxEntries = 8;
constexpr std::uint64_t kEntryLimits[] = {1024, 4096, 16 * 1024};
constexpr std::uint64_t kTotalLimits[] = {2048, 8192, 64 * 1024};

struct Entry {
  std::string name;
  bool packed_as_folder = false;
  std::string content;

  // A name ending in '/' is a folder to every unpacker, even when it was
  // packed as a file.
  bool IsFolder() const { return packed_as_folder || (!name.empty() && name.back() == '/'); }
};

// Kind, then name, then for a file either its bytes or a size (up to 20 KiB)
// filled with one byte, so that large entries need no large input.
Entry ReadEntry(vexa::fuzz::FuzzInput& input) {
  const std::uint8_t kind = input.Byte();
  Entry entry;
  entry.name = input.Text(64);
  // libzip takes a name as a C string.
  entry.name.resize(std::min(entry.name.size(), entry.name.find('\0')));
  entry.packed_as_folder = (kind & 1) != 0;
  if (entry.packed_as_folder) return entry;
  if (kind & 2) {
    const std::size_t size = (std::size_t{input.Byte()} << 8 | input.Byte()) % (20 * 1024 + 1);
    entry.content.assign(size, static_cast<char>(input.Byte()));
  } else {
    entry.content = input.Text();
  }
  return entry;
}

// A name the unpacker has no reason to refuse: non-empty components of
// letters, digits and '_', a folder's perhaps followed by '/'.
bool IsPlainName(const Entry& entry) {
  std::string name = entry.name;
  if (entry.IsFolder() && !name.empty() && name.back() == '/') name.pop_back();
  if (name.empty() || name.front() == '/' || name.back() == '/' || name.find("//") != std::string::npos) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '/';
  });
}

// Whether the entries fit the limits and no two of them want the same place
// as a file, or one place as a file and as a folder.
bool Unpackable(const std::vector<Entry>& entries, std::uint64_t entry_limit, std::uint64_t total_limit) {
  std::set<std::string> files;
  std::set<std::string> folders;
  std::uint64_t total = 0;
  for (const Entry& entry : entries) {
    if (!IsPlainName(entry)) return false;
    const fs::path path = fs::path(entry.name).lexically_normal();
    for (fs::path parent = path.parent_path(); !parent.empty(); parent = parent.parent_path()) {
      folders.insert(parent.string());
    }
    if (entry.IsFolder()) {
      folders.insert(path.string());
      continue;
    }
    if (!files.insert(path.string()).second || entry.content.size() > entry_limit) return false;
    total += entry.content.size();
  }
  for (const auto& file : files) {
    if (folders.count(file) != 0) return false;
  }
  return total <= total_limit;
}

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The unpacked folder holds the entries as packed and nothing else.
void CheckUnpacked(const fs::path& folder, const std::vector<Entry>& entries, std::uint64_t entry_limit,
                   std::uint64_t total_limit) {
  std::map<fs::path, const Entry*> expected;
  for (const Entry& entry : entries) {
    const fs::path path = (folder / entry.name).lexically_normal();
    const auto relative = path.lexically_relative(folder);
    FUZZ_CHECK(!relative.empty() && *relative.begin() != "..");
    if (entry.IsFolder()) {
      FUZZ_CHECK(fs::is_directory(fs::symlink_status(path)));
    } else {
      expected[path] = &entry;
    }
  }
  std::uint64_t total = 0;
  for (const auto& found : fs::recursive_directory_iterator(folder)) {
    const auto status = found.symlink_status();
    if (fs::is_directory(status)) continue;
    FUZZ_CHECK(fs::is_regular_file(status));
    const auto entry = expected.find(found.path());
    FUZZ_CHECK(entry != expected.end());
    const std::string content = ReadWhole(found.path());
    FUZZ_CHECK(content == entry->second->content && content.size() <= entry_limit);
    total += content.size();
    expected.erase(entry);
  }
  FUZZ_CHECK(expected.empty() && total <= total_limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vexa::test::TempFolder folder;
  folder.Clear();
  vexa::fuzz::FuzzInput input(data, size);
  const std::uint8_t limits = input.Byte();
  const std::uint64_t entry_limit = kEntryLimits[limits % 3];
  const std::uint64_t total_limit = kTotalLimits[limits / 3 % 3];
  std::vector<Entry> entries;
  while (!input.Empty() && entries.size() < kMaxEntries) entries.push_back(ReadEntry(input));
  if (entries.empty()) return 0;

  const fs::path downloads = folder.path() / "downloads";
  const fs::path package = downloads / "package.zip";
  fs::create_directories(downloads);
  vexa::test::ZipBuilder builder;
  for (const Entry& entry : entries) {
    if (entry.packed_as_folder) {
      builder.AddFolder(entry.name);
    } else {
      builder.AddFile(entry.name, entry.content);
    }
  }
  try {
    builder.Write(package.string());
  } catch (const std::runtime_error&) {
    return 0;  // libzip writes no such archive (a repeated or empty name)
  }

  const vexa::service::ZipExtractor extractor({entry_limit, total_limit});
  std::string unpacked;
  const int result = extractor.UnzipFile(package.string(), &unpacked);

  const fs::path expected = downloads / "package-unzipped";
  for (const auto& found : fs::directory_iterator(folder.path())) FUZZ_CHECK(found.path() == downloads);
  for (const auto& found : fs::directory_iterator(downloads)) {
    FUZZ_CHECK(found.path() == package || (result == 0 && found.path() == expected));
  }
  if (result == 0) {
    FUZZ_CHECK(fs::path(unpacked) == expected);
    CheckUnpacked(expected, entries, entry_limit, total_limit);
  } else {
    FUZZ_CHECK(!Unpackable(entries, entry_limit, total_limit));
  }
  return 0;
}
