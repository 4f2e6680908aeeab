/*
 * Makes a folder with a unique name under the system's temporary folder; on destruction it gives
 * the owner full rights on every entry, then removes the whole tree, with errors ignored.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace vexa::proxy::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vexa-proxy-XXXXXX").string();
  // mkdtemp fills in the six X's in place, so the pattern string becomes the folder's path.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Undo any read-only mode a test set, so that removal succeeds.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace vexa::proxy::testing
