#pragma once

#include <filesystem>
#include <string>

namespace vexa::test {

// Adds `entries` (as `setfacl -m` takes them, such as "u:4242:rwx" or
// "g:100:rw,m::r") to the access list of `path`, with the acl package's
// setfacl: empty, or why it could not, for a skip or a failure (a file
// system without access lists says "Operation not supported").
std::string SetAccessList(const std::filesystem::path& path, const std::string& entries);

}  // namespace vexa::test
