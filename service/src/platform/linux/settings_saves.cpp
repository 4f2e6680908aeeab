/*
 * Writes files atomically: CreateTemporaryFile makes a fresh file beside the target, named after
 * it with a dot and six random letters or digits, and WriteFileAtomically fills it, flushes it and
 * renames it over the target, deleting it on any failure. KeepMalformedSettings uses that write to
 * copy a non-blank settings file that holds no JSON object before it is replaced. Temporaries left
 * by a cut-short write of either file match IsTemporaryFileOf, and RemoveInterruptedSettingsWrites
 * deletes them.
 */
#include "platform/linux/settings_saves.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/linux/config_files.h"

namespace vexa::service::platform {
namespace fs = std::filesystem;

namespace {

// The temporary file of an atomic write is named after the file it replaces,
// a dot and this many letters or digits, as mkstemp names its files.
constexpr std::size_t kTemporaryLetters = 6;
// Fresh names tried before an atomic write gives up.
constexpr int kTemporaryNameAttempts = 100;

// `count` random letters and digits into `*letters`; false, with errno set,
// when the kernel gives no random bytes.
bool RandomLetters(std::size_t count, std::string* letters) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<unsigned char> noise(count);
  if (::getrandom(noise.data(), noise.size(), 0) != static_cast<ssize_t>(noise.size())) {
    return false;
  }
  letters->clear();
  // sizeof counts the closing NUL, so the modulus is 62: a byte of 200 gives 200 % 62 = 14, the
  // letter O.
  for (unsigned char byte : noise) letters->push_back(kAlphabet[byte % (sizeof kAlphabet - 1)]);
  return true;
}

// A new file beside `name` in the open folder `dir`, named as
// IsTemporaryFileOf knows it, readable by its owner only; its descriptor and
// name, or -1 with errno set.
int CreateTemporaryFile(int dir, const std::string& name, std::string* temp) {
  std::string letters;
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    if (!RandomLetters(kTemporaryLetters, &letters)) return -1;
    *temp = name + "." + letters;
    // O_EXCL makes the call fail with EEXIST rather than open a file already there, and O_NOFOLLOW
    // keeps it from writing through a link of that name.
    const int fd = ::openat(dir, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a taken name is retried with new letters; success or any other error ends the search.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  // All 100 names were taken, so errno is still EEXIST from the last open.
  return -1;
}

// Whether `name` is that of a temporary file of an atomic write of `base`.
bool IsTemporaryFileOf(const std::string& name, const std::string& base) {
  // With base "a", only eight characters, "a." and six letters or digits, match: "a.Xy3k9Q" does,
  // "a.tmp" does not.
  if (name.size() != base.size() + 1 + kTemporaryLetters || !name.starts_with(base + ".")) {
    return false;
  }
  return std::all_of(name.end() - kTemporaryLetters, name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

bool WriteAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

int WriteFileAtomically(int dir, const std::string& name, const std::string& data) {
  std::string temp;
  const int fd = CreateTemporaryFile(dir, name, &temp);
  if (fd < 0) {
    return errno;
  }
  int error = 0;
  if (!WriteAll(fd, data.data(), data.size()) || fsync(fd) != 0) {
    error = errno;
  }
  // A close error is kept only when nothing failed before it, so the returned errno is that of the
  // first failing step.
  if (::close(fd) != 0 && error == 0) {
    error = errno;
  }
  // The rename runs only after the write, fsync and close all succeeded, so `name` is never
  // replaced by a short file.
  if (error == 0 && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    error = errno;
  }
  // Any failure deletes the temporary file and leaves `name` as it was.
  if (error != 0) {
    ::unlinkat(dir, temp.c_str(), 0);
    return error;
  }
  fsync(dir);
  return 0;
}

int KeepMalformedSettings(int dir, const std::string& path, const std::string& bytes, const std::string& key,
                          std::string* note) {
  // An empty string is all blanks too, so an empty file takes this path.
  const bool blank =
      std::all_of(bytes.begin(), bytes.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
  if (blank) {
    Note(note, fmt::format("The settings file {0} is empty; it is replaced by one that holds {1}.", path, key));
    return 0;
  }
  const std::string copy = path + kMalformedSettingsSuffix;
  // The copy goes through the same atomic write, so it replaces any earlier copy whole, and a
  // cut-short write leaves a temporary that is cleared later.
  if (const int failed = WriteFileAtomically(dir, std::string(kVexaSettingsFileName) + kMalformedSettingsSuffix, bytes);
      failed != 0) {
    Note(note, fmt::format("Cannot save {0}: the settings file {1} holds no JSON object, and its bytes cannot be "
                           "kept in {2}: {3}. It is left as it is.",
                           key, path, copy, std::strerror(failed)));
    return kSettingsError;
  }
  Note(note, fmt::format("The settings file {0} holds no JSON object; it is replaced by one that holds {1}, and its "
                         "old bytes are kept in {2}.",
                         path, key, copy));
  return 0;
}

std::vector<std::string> RemoveInterruptedSettingsWrites(std::vector<std::string>* failures) {
  const fs::path settings(GetPropertyConfigFile());
  const std::string bases[] = {settings.filename().string(),
                               settings.filename().string() + kMalformedSettingsSuffix};
  std::vector<std::string> removed;
  std::error_code ec;
  // The first error reading the folder stops the walk and is reported after it.
  for (fs::directory_iterator entry(settings.parent_path(), ec), end; !ec && entry != end; entry.increment(ec)) {
    const std::string name = entry->path().filename().string();
    const bool temporary = std::any_of(std::begin(bases), std::end(bases),
                                       [&](const auto& base) { return IsTemporaryFileOf(name, base); });
    std::error_code removal;
    if (!temporary || !entry->is_regular_file(removal)) continue;
    // A false result without an error means the file was already gone: it is neither listed as
    // removed nor as a failure.
    if (fs::remove(entry->path(), removal)) {
      removed.push_back(entry->path().string());
    } else if (removal) {
      failures->push_back(fmt::format("Cannot remove {0}, left by a settings save that was interrupted: {1}.",
                                      entry->path().string(), removal.message()));
    }
  }
  if (ec) {
    failures->push_back(fmt::format("Cannot read the configuration folder {0}: {1}. What interrupted settings saves "
                                    "left there is not all cleared.",
                                    settings.parent_path().string(), ec.message()));
  }
  return removed;
}

void Note(std::string* note, std::string text) {
  if (note != nullptr) *note = std::move(text);
}

}  // namespace vexa::service::platform
