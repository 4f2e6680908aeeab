#include "download/signing_keys.h"

#include <optional>
#include <string>

#include "common/service_utils.h"
#include "logging/service_logger.h"
#include "platform/linux/platform_utils.h"

namespace vexa::service {

namespace {

// Public halves of RSA key pairs made for this project whose private halves
// were never kept: until the keys of a real update server are configured, no
// file verifies.
constexpr char kDefaultModulus[] =
    "D478F2D605709BC3D85E6531545875C9DCFE64464F500C26FE77DDE75E1684857200089F3EAF9E55E051FAFE8BAF82A1"
    "DB4F8B552B165B1197501296937F4825";
constexpr char kDefaultTestModulus[] =
    "C951A6B3FE536A3845FD3D87444A4EB1D5927C44623F5EC48541EE8A73AB24F70DF79E3A52A1E09B063D1E99EB0E22FC"
    "EDEC545F9DFC83714B97CB45A272AF45";
constexpr char kDefaultExponent[] = "010001";

constexpr char kModulusKey[] = "signing_modulus";
constexpr char kTestModulusKey[] = "signing_test_modulus";
constexpr char kExponentKey[] = "signing_exponent";

// A key that is configured but not hexadecimal is left empty, so that it
// verifies nothing rather than something unintended.
std::vector<std::uint8_t> ReadKey(const char* key, const char* fallback) {
  const std::optional<std::string> configured = platform::FindTestConfig(key);
  std::vector<std::uint8_t> bytes;
  if (!ConvertHexStringToData(configured.value_or(fallback), &bytes)) {
    Log(kLogError, "The test configuration's {0} is not hexadecimal", key);
    bytes.clear();
  }
  return bytes;
}

}  // namespace

SigningKeys SigningKeys::FromTestConfig() {
  return {ReadKey(kModulusKey, kDefaultModulus), ReadKey(kTestModulusKey, kDefaultTestModulus),
          ReadKey(kExponentKey, kDefaultExponent)};
}

}  // namespace vexa::service
