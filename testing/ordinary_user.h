#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace vexa::test {

// For checks that file modes must stop, which they do not for root: a test
// that runs as root runs the code under test as this user instead (nobody).
inline constexpr uid_t kOrdinaryUser = 65534;

// Why nothing can run as an ordinary user here, for a skip; empty when it
// can: the test is not root, or root may change its user (a container may
// forbid that).
std::string OrdinaryUserRefusal();

// Makes a process that runs as root kOrdinaryUser (user, group, and no other
// groups); whether it is an ordinary user now. With system calls that change
// the calling thread only: for a child with one thread, such as a death
// test's, that ends with the check.
bool DropRootRights();

// `argv` run as an ordinary user: unchanged unless the test is root, and
// otherwise run through setpriv as kOrdinaryUser, keeping the order to die
// with the test (which a change of user takes away).
std::vector<std::string> AsOrdinaryUser(std::vector<std::string> argv);

// `program` when kOrdinaryUser may run it; otherwise (a folder on its way is
// closed to other users, as root's home folder is) a copy of it in `spare`,
// which is opened to every user for it.
std::filesystem::path RunnableByOrdinaryUser(const std::filesystem::path& program, const TempFolder& spare);

// Gives `path` and everything below it to kOrdinaryUser when the test is
// root, so that code run as that user finds its files its own.
void GiveToOrdinaryUser(const std::filesystem::path& path);

}  // namespace vexa::test
