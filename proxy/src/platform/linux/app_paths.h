#pragma once

#include <stdexcept>
#include <string>

namespace vexa::proxy::platform {

// A folder or the configuration file cannot be made: the proxy cannot run.
class StartupFileException : public std::runtime_error {
 public:
  StartupFileException(std::string name, const std::string& reason)
      : std::runtime_error(reason), name_(std::move(name)) {}

  // "CannotCreateDirectoryException" or "CannotCreateConfigFileException".
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

inline constexpr const char* kVexaFolderName = "VexaTovren";
inline constexpr const char* kConfigFileName = "VexaTovrenServer.config";
inline constexpr const char* kLogFileName = "VexaTovrenServer.log";

// Creates the folder and every missing parent, new ones private to the user
// (mode 0700); an existing folder is accepted. Throws StartupFileException.
void CreateDirectory(const std::string& path);

// $XDG_STATE_HOME/VexaTovren (default ~/.local/state/VexaTovren), created.
std::string CreateLogDirectory();

// $XDG_CONFIG_HOME/VexaTovren/<file_name> (default under ~/.config), created
// with the contents "{\n}" when absent; an existing file is left as it is.
std::string CreateConfigFile(const std::string& file_name);

}  // namespace vexa::proxy::platform
