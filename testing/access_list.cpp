/*
 * Runs setfacl under a time bound through RunToEnd. A nonzero status or a thrown error becomes
 * text naming the command, and success gives the empty string.
 */
#include "access_list.h"

#include <chrono>
#include <stdexcept>

#include "child_process.h"

namespace vexa::test {

namespace {

constexpr char kSetfacl[] = "/usr/bin/setfacl";
// Ample for setfacl on one file, on a busy machine.
constexpr std::chrono::seconds kSetWait{20};

}  // namespace

std::string SetAccessList(const std::filesystem::path& path, const std::string& entries) {
  const std::string call = "setfacl -m " + entries + " " + path.string();
  try {
    const Finished finished = RunToEnd({kSetfacl, "-m", entries, path.string()}, {}, kSetWait);
    return finished.status == 0 ? std::string() : call + ": " + finished.output;
  } catch (const std::runtime_error& error) {
    return call + ": " + error.what();
  }
}

}  // namespace vexa::test
