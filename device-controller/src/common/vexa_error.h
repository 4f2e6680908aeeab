#pragma once

// The device controller's error codes. Every operation reports a signed 32-bit
// code, 0 for success; this table gives each code its group and message.

#include <string>

namespace vexa::error {

// One row of an error table.
struct Info {
  int code = 0;
  int group = 0;  // 10000 device errors, 20000 product errors, 30000 errors of use, 0 success
  const char* message = "";
  const char* log_uri = "";
};

// "<prefix><code>=0x<hex code>" followed by " <message>" or " ? unregistered code".
std::string toString(const char* prefix, int code);
std::string toString(int code);

}  // namespace vexa::error

class VexaError {
 public:
  static constexpr int kUnknownError = 999999;

  // Copies the row of `code` into `*info` and returns true; for a code without
  // a row, copies the "Unknown error" row and returns false.
  static bool GetError(int code, vexa::error::Info* info);
};
