#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace vexa::proxy {

// Failure of the file helpers. The standard exception base is private on
// purpose: only a handler for FileIoException itself catches it, never a
// catch-all for std::exception.
class FileIoException : std::exception {
 public:
  FileIoException(const std::string& message, const std::string& file_path);

  const char* what() const noexcept override;
  const std::string& GetFilePath() const noexcept { return file_path_; }

 private:
  std::string file_path_;
  std::runtime_error message_;
};

}  // namespace vexa::proxy
