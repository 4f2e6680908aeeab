#pragma once

// The device controller's view of the host: files here, and the USB registry.

#include <string>

namespace device::platform::utils {

// folder + "/" + name; the folder unchanged when the name is empty. No slash is
// removed: "a/" and "b" give "a//b".
std::string AddPathComponent(const std::string& folder, const std::string& name);

// Looks below `folder`, subfolders included, for a regular file called `name`
// ignoring case, and sets `*out` to AddPathComponent(folder, relative path) of
// the first one met. Each folder is walked in byte order of its entries,
// depth first, so the answer is the same on every machine. Symbolic links and
// anything that is not a regular file or a folder are passed over: the folder
// comes from a downloaded package. False, with `*out` untouched, when nothing
// matches or either argument is empty.
bool FindFileInDir(const std::string& folder, const std::string& name, std::string* out);

}  // namespace device::platform::utils
