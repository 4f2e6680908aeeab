#pragma once

// Where the log is written, and what the service does about what stands in
// its place.

#include <string>

namespace vexa::service::platform {

inline constexpr char kVexaLogFileName[] = "VexaTovrenService.log";

// Full path of the log file (`name`, or the default name when empty). Creates
// the log folder, owner only (and each missing folder above it), or narrows an
// existing one of the user's own to owner-only; when it cannot be made, or it
// is a link or not the user's own, the answer is empty and `*failure` (when
// given) names the folder and says why. What stands in the log file's place
// but the user's own regular file is removed, for the log to start anew, and
// `*note` (when given) says so; the answer is empty, with `*failure` saying
// why, when it cannot be.
std::string GetDefaultLogPath(const std::string& name = {}, std::string* failure = nullptr,
                              std::string* note = nullptr);

}  // namespace vexa::service::platform
