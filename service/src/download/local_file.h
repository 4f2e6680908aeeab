#pragma once

#include <cstddef>
#include <string>

namespace vexa::service {

// A file this service creates for itself in its private download folder.
//
// It is always created new (never opened through a symlink or over an
// existing file) and readable by its owner only, so a file planted at a
// download path can neither be written through nor taken for ours.
class LocalFile {
 public:
  // Creates `path`; check IsOpen.
  explicit LocalFile(const std::string& path);
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  ~LocalFile();

  bool IsOpen() const { return fd_ >= 0; }
  // Writes all of `data`.
  bool Write(const char* data, std::size_t length);
  // Closes the file; false when it was not open or the last writes failed.
  bool Close();

 private:
  int fd_;
};

}  // namespace vexa::service
