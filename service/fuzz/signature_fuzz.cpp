// A downloaded file's signature, as hexadecimal text from the update server,
// checked with the built-in keys or with keys of the test configuration
// (hexadecimal too, so any bytes).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/service_utils.h"
#include "download/signature_verifier.h"
#include "download/signing_keys.h"
#include "fuzz_input.h"
#include "temp_folder.h"

namespace {

std::vector<std::uint8_t> Hex(const std::string& text) {
  std::vector<unsigned char> bytes;
  vexa::service::ConvertHexStringToData(text, &bytes);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vexa::test::TempFolder folder;
  vexa::fuzz::FuzzInput input(data, size);
  const std::uint8_t mode = input.Byte();
  // Without a test configuration (the scratch folder has none) the built-in
  // keys are taken.
  static const bool configured = setenv("XDG_CONFIG_HOME", folder.path().c_str(), 1) == 0;
  vexa::service::SigningKeys keys;
  if (mode & 1) {
    keys.modulus = Hex(input.Text());
    keys.test_modulus = Hex(input.Text());
    keys.exponent = Hex(input.Text(16));
  } else if (configured) {
    keys = vexa::service::SigningKeys::FromTestConfig();
  }
  const std::string signature = input.LongText();
  const std::string file = input.Rest();
  const vexa::service::SignatureVerifier verifier(keys);
  const bool test_key = (mode & 2) != 0;
  if (mode & 4) {
    verifier.ValidateSignature(folder.Write("file", file), folder.Write("file.sig", signature), test_key);
  } else {
    verifier.ValidateSignature(std::vector<std::uint8_t>(file.begin(), file.end()), Hex(signature), test_key);
  }
  return 0;
}
