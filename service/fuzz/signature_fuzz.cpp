// A downloaded file and its signature, judged by what a signature is for:
//  - with the built-in keys, whose private halves nobody holds, no input
//    verifies, whatever the signature text and the file;
//  - with a key this target makes and holds as the test key, a signature it
//    makes over the file verifies (in memory, and from the hexadecimal text
//    the update server publishes, in either byte order), only as a test
//    signature, and stops verifying when any one byte of the file or the
//    signature changes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.h"
#include "common/service_utils.h"
#include "download/signature_verifier.h"
#include "download/signing_keys.h"
#include "fuzz_input.h"
#include "support/test_signing_key.h"
#include "temp_folder.h"

namespace {

using vexa::service::SignatureVerifier;
using vexa::service::SigningKeys;
using vexa::test::TestSigningKey;
using Bytes = std::vector<std::uint8_t>;

Bytes HexToBytes(const std::string& text) {
  Bytes bytes;
  vexa::service::ConvertHexStringToData(text, &bytes);
  return bytes;
}

// The scratch folder holds no test configuration, so the built-in keys are
// the ones read.
class Setting {
 public:
  const vexa::test::TempFolder& folder() const { return folder_; }
  const SignatureVerifier& built_in() const { return built_in_; }
  const SignatureVerifier& with_held_key() const { return with_held_key_; }
  const TestSigningKey& held() const { return held_; }

 private:
  static SigningKeys WithTestKey(SigningKeys keys, const TestSigningKey& key) {
    keys.test_modulus = HexToBytes(key.ModulusHex());
    keys.exponent = HexToBytes(key.ExponentHex());
    return keys;
  }

  vexa::test::TempFolder folder_;
  [[maybe_unused]] bool configured_ = setenv("XDG_CONFIG_HOME", folder_.path().c_str(), 1) == 0;
  SigningKeys keys_ = SigningKeys::FromTestConfig();
  TestSigningKey held_;
  SignatureVerifier built_in_{keys_};
  SignatureVerifier with_held_key_{WithTestKey(keys_, held_)};
};

// Every way the service checks a file; true when any of them accepts.
bool AnyAccepts(const vexa::test::TempFolder& folder, const SignatureVerifier& verifier, const Bytes& file,
                const Bytes& signature, const std::string& signature_text, bool* as_production) {
  const std::string file_path = folder.Write("file", std::string(file.begin(), file.end()));
  const std::string signature_path = folder.Write("file.sig", signature_text);
  const bool production = verifier.ValidateSignature(file, signature, false) ||
                          verifier.ValidateSignature(file_path, signature_path, false);
  if (as_production) *as_production = production;
  return production || verifier.ValidateSignature(file, signature, true) ||
         verifier.ValidateSignature(file_path, signature_path, true) ||
         verifier.ValidateWithEitherKey(file_path, signature_path);
}

void NobodysKeys(const Setting& setting, vexa::fuzz::FuzzInput& input) {
  const std::string signature_text = input.LongText();
  const std::string file = input.Rest();
  FUZZ_CHECK(!AnyAccepts(setting.folder(), setting.built_in(), Bytes(file.begin(), file.end()),
                    HexToBytes(signature_text), signature_text, nullptr));
}

void HeldKey(const Setting& setting, vexa::fuzz::FuzzInput& input) {
  const bool bare_digest = input.Bool();
  const bool reversed = input.Bool();
  const bool change_signature = input.Bool();
  const std::uint32_t position = input.U32();
  std::uint8_t flip = input.Byte();
  if (flip == 0) flip = 1;
  const std::string text = input.Rest();
  // An empty file is never signed: it is what a failed download leaves.
  const Bytes file = text.empty() ? Bytes{0} : Bytes(text.begin(), text.end());

  const TestSigningKey& key = setting.held();
  Bytes signature = bare_digest ? key.SignBlock(vexa::test::Md5(file)) : key.Sign(file);
  const auto published = [&](const Bytes& bytes) {
    return vexa::test::ToHex(reversed ? Bytes(bytes.rbegin(), bytes.rend()) : bytes);
  };
  bool as_production = true;
  FUZZ_CHECK(setting.with_held_key().ValidateSignature(file, signature, true));
  FUZZ_CHECK(AnyAccepts(setting.folder(), setting.with_held_key(), file, signature, published(signature),
                   &as_production));
  FUZZ_CHECK(!as_production);

  Bytes changed_file = file;
  if (change_signature) {
    signature[position % signature.size()] ^= flip;
  } else {
    changed_file[position % changed_file.size()] ^= flip;
  }
  FUZZ_CHECK(!AnyAccepts(setting.folder(), setting.with_held_key(), changed_file, signature, published(signature),
                    nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Setting setting;
  vexa::fuzz::FuzzInput input(data, size);
  if (input.Byte() & 1) {
    HeldKey(setting, input);
  } else {
    NobodysKeys(setting, input);
  }
  return 0;
}
