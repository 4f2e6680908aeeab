/*
 * Tests SignatureVerifier with three key pairs made once per suite: production, testing and
 * foreign. Keys() builds SigningKeys from the hex modulus and exponent, with the test modulus
 * present or empty. Accepts() writes the data and the signature text to files, takes the result of
 * checking with the production key or else the test key, and requires ValidateWithEitherKey to
 * give the same answer. The cases cover the forms of signature text, bare digests, key choice,
 * large files digested in blocks, hex text of odd length, empty or missing data, and keys read
 * from the test configuration.
 */
#include "download/signature_verifier.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <memory>

#include "download/signing_keys.h"
#include "test_env.h"
#include "support/test_signing_key.h"

namespace vexa::service {
namespace {

using test::Bytes;
using test::Md5;
using test::TestSigningKey;
using test::ToHex;

// Two digits make one byte, so "0100" gives {0x01, 0x00}; a trailing odd digit is dropped by the
// loop bound i + 1 < size.
std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

class SignatureVerifierTest : public ::testing::Test {
 protected:
  // The keys live in static members so that every test in the suite signs and checks with the same
  // three pairs.
  static void SetUpTestSuite() {
    production_ = std::make_unique<TestSigningKey>();
    testing_ = std::make_unique<TestSigningKey>();
    foreign_ = std::make_unique<TestSigningKey>();
  }
  static void TearDownTestSuite() {
    production_.reset();
    testing_.reset();
    foreign_.reset();
  }

  static SigningKeys Keys(bool with_test_key) {
    // Both moduli share the production exponent, and an empty test modulus is how a case turns the
    // test key off.
    return {FromHex(production_->ModulusHex()),
            with_test_key ? FromHex(testing_->ModulusHex()) : std::vector<std::uint8_t>{},
            FromHex(production_->ExponentHex())};
  }

  // Each call overwrites the file of that name, so Accepts reuses "data" and "data.sig" across
  // cases.
  std::string WriteFile(const std::string& name, const std::string& content) const {
    const std::string path = home_.root().string() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The download's rule: the production key, else the test key. The one-pass
  // check must decide as the two checks one key at a time do.
  bool Accepts(const SigningKeys& keys, const std::string& data, const std::string& signature_text) const {
    const std::string data_path = WriteFile("data", data);
    const std::string sig_path = WriteFile("data.sig", signature_text);
    const SignatureVerifier verifier(keys);
    // The bool selects the key, false for production and true for test, as the test-key test below
    // shows.
    const bool key_by_key = verifier.ValidateSignature(data_path, sig_path, false) ||
                            verifier.ValidateSignature(data_path, sig_path, true);
    EXPECT_EQ(verifier.ValidateWithEitherKey(data_path, sig_path), key_by_key);
    return key_by_key;
  }

  static std::unique_ptr<TestSigningKey> production_;
  static std::unique_ptr<TestSigningKey> testing_;
  static std::unique_ptr<TestSigningKey> foreign_;
  service::testing::TempHome home_;
};

std::unique_ptr<TestSigningKey> SignatureVerifierTest::production_;
std::unique_ptr<TestSigningKey> SignatureVerifierTest::testing_;
std::unique_ptr<TestSigningKey> SignatureVerifierTest::foreign_;

TEST_F(SignatureVerifierTest, SignatureVariants) {
  const std::string data = "firmware image bytes";
  const auto good = production_->Sign(Bytes(data));
  auto reversed = good;
  std::reverse(reversed.begin(), reversed.end());
  auto wrong_digest = Md5(Bytes(data));
  // Flipping the lowest bit of the digest's last byte makes a digest that differs from the true
  // one by a single bit.
  wrong_digest.back() ^= 0x01;

  struct Case {
    const char* name;
    std::string signature;
    bool with_test_key;
    bool accepted;
  };
  // Lower-case digits and reversed byte order are accepted. A trailing line break, a non-hex pair,
  // truncation and empty text are refused. A bare signed digest is accepted only when it is exact.
  const Case cases[] = {
      {"good", ToHex(good), true, true},
      {"lower-case digits", [&] {
         std::string hex = ToHex(good);
         std::transform(hex.begin(), hex.end(), hex.begin(), ::tolower);
         return hex;
       }(), true, true},
      {"trailing line break", ToHex(good) + "\n", true, false},
      {"bytes reversed", ToHex(reversed), true, true},
      {"bare digest", ToHex(production_->SignBlock(Md5(Bytes(data)))), true, true},
      {"bare digest, last byte off", ToHex(production_->SignBlock(wrong_digest)), true, false},
      {"signature of other data", ToHex(production_->Sign(Bytes("other"))), true, false},
      {"test key", ToHex(testing_->Sign(Bytes(data))), true, true},
      {"test key turned off", ToHex(testing_->Sign(Bytes(data))), false, false},
      {"foreign key", ToHex(foreign_->Sign(Bytes(data))), true, false},
      {"not hexadecimal", "zz" + ToHex(good).substr(2), true, false},
      {"truncated", ToHex(good).substr(0, 64), true, false},
      {"empty", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Accepts(Keys(c.with_test_key), data, c.signature), c.accepted);
  }
}

// Packages run to hundreds of megabytes and are digested in blocks: every
// byte, the last partial block included, must count.
TEST_F(SignatureVerifierTest, LargeFiles) {
  // The size is 5 MiB + 7 bytes, so a block-wise digest ends on a partial block, and the byte
  // pattern varies along the file.
  std::string data(5 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 7);
  const std::string production_sig = ToHex(production_->Sign(Bytes(data)));
  const std::string test_sig = ToHex(testing_->Sign(Bytes(data)));

  const auto changed_at = [&](std::size_t at) {
    std::string copy = data;
    copy[at] = static_cast<char>(copy[at] ^ 0x01);
    return copy;
  };
  struct Case {
    const char* name;
    std::string data;
    bool accepted;
  };
  const Case cases[] = {
      {"unchanged", data, true},
      {"first byte changed", changed_at(0), false},
      {"byte in the middle changed", changed_at(data.size() / 2 + 3), false},
      {"last byte changed", changed_at(data.size() - 1), false},
      {"one byte short", data.substr(0, data.size() - 1), false},
      {"one byte more", data + "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the production and the test signature must follow each one-byte change, including a
    // change in the last partial block.
    EXPECT_EQ(Accepts(Keys(true), c.data, production_sig), c.accepted);
    EXPECT_EQ(Accepts(Keys(true), c.data, test_sig), c.accepted);
  }
}

TEST_F(SignatureVerifierTest, TestKeySignatureIsRefusedByTheProductionKey) {
  const SignatureVerifier verifier(Keys(true));
  const auto data = Bytes("payload");
  const auto signature = testing_->Sign(data);
  // A test-key signature fails under the production key but passes once the test key is chosen.
  EXPECT_FALSE(verifier.ValidateSignature(data, signature, false));
  EXPECT_TRUE(verifier.ValidateSignature(data, signature, true));
}

TEST_F(SignatureVerifierTest, OddLengthTextReadsWithALeadingZero) {
  // Signatures are deterministic: vary the data until one starts with a
  // byte below 0x10, whose text then can drop its leading "0".
  for (int i = 0;; ++i) {
    const std::string data = "image " + std::to_string(i);
    const std::string hex = ToHex(production_->Sign(Bytes(data)));
    // A first byte below 0x10 shows in the hex text as a leading '0'.
    if (hex[0] != '0') continue;
    // 128 digits are 64 bytes, the length of a signature under a 512-bit modulus.
    ASSERT_EQ(hex.size(), 128u);
    // Dropping the leading '0' leaves 127 digits, which must read as if that zero were still
    // there.
    EXPECT_TRUE(Accepts(Keys(false), data, hex.substr(1)));
    break;
  }
}

TEST_F(SignatureVerifierTest, EmptyOrUnreadableDataIsRefused) {
  const SignatureVerifier verifier(Keys(true));
  // The signature is valid for empty data, so the refusals below come from the data side.
  const std::string sig = WriteFile("sig", ToHex(production_->Sign(Bytes(""))));
  // An empty file, a missing path and an empty byte vector are all refused, even with the matching
  // signature.
  EXPECT_FALSE(verifier.ValidateSignature(WriteFile("empty", ""), sig, false));
  EXPECT_FALSE(verifier.ValidateSignature(home_.root().string() + "/missing", sig, false));
  EXPECT_FALSE(verifier.ValidateSignature(std::vector<std::uint8_t>{}, production_->Sign(Bytes("")), false));
}

TEST_F(SignatureVerifierTest, KeysComeFromTheTestConfiguration) {
  // Without settings the built-in public keys apply: 512-bit moduli, 65537.
  const SigningKeys defaults = SigningKeys::FromTestConfig();
  EXPECT_EQ(defaults.modulus.size(), 64u);
  EXPECT_EQ(defaults.test_modulus.size(), 64u);
  EXPECT_EQ(defaults.exponent, (std::vector<std::uint8_t>{0x01, 0x00, 0x01}));
  // The built-in keys are not the generated production key, so its signature is refused.
  EXPECT_FALSE(SignatureVerifier(defaults).ValidateSignature(Bytes("x"), production_->Sign(Bytes("x")), false));

  // An empty test modulus in the settings leaves the test key empty instead of taking the default.
  home_.WriteTestConfig(nlohmann::json{{"signing_modulus", production_->ModulusHex()},
                                       {"signing_test_modulus", ""},
                                       {"signing_exponent", production_->ExponentHex()}}
                            .dump());
  const SigningKeys configured = SigningKeys::FromTestConfig();
  EXPECT_EQ(configured.modulus, FromHex(production_->ModulusHex()));
  EXPECT_TRUE(configured.test_modulus.empty());
  EXPECT_TRUE(SignatureVerifier(configured).ValidateSignature(Bytes("x"), production_->Sign(Bytes("x")), false));

  // A setting that is not hexadecimal leaves that key unusable, not defaulted.
  home_.WriteTestConfig(R"({"signing_modulus": "not a key"})");
  const SigningKeys broken = SigningKeys::FromTestConfig();
  EXPECT_TRUE(broken.modulus.empty());
  EXPECT_EQ(broken.test_modulus, defaults.test_modulus);
  EXPECT_FALSE(SignatureVerifier(broken).GenerateRSA(false));
}

}  // namespace
}  // namespace vexa::service
