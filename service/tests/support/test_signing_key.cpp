/*
 * Makes a throwaway RSA key through OpenSSL's EVP interface and signs with PKCS#1 v1.5 padding,
 * either over an MD5 digest that OpenSSL wraps in its DigestInfo or over a caller's raw block, and
 * gives the public modulus and exponent as hex. TestSigningKey owns the key and frees it in its
 * destructor. Each signature uses a fresh context, which the unique_ptr frees on every path,
 * throws included.
 */
#include "support/test_signing_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace vexa::test {

namespace {

struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxDeleter>;

std::string NumberHex(EVP_PKEY* key, const char* name) {
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &number) != 1) throw std::runtime_error("no key parameter");
  char* text = BN_bn2hex(number);
  std::string hex = text;
  OPENSSL_free(text);
  BN_free(number);
  // BN_bn2hex drops leading zeros, so an odd length is padded to whole bytes. For example, "ABC"
  // becomes "0ABC".
  if (hex.size() % 2 != 0) hex = "0" + hex;
  return hex;
}

std::vector<std::uint8_t> SignWith(EVP_PKEY* key, const std::vector<std::uint8_t>& input, const EVP_MD* md) {
  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      (md != nullptr && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0)) {
    throw std::runtime_error("cannot set up signing");
  }
  std::size_t length = 0;
  // A first call with a null buffer only reports the largest signature size.
  EVP_PKEY_sign(ctx.get(), nullptr, &length, input.data(), input.size());
  std::vector<std::uint8_t> signature(length);
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, input.data(), input.size()) <= 0) {
    throw std::runtime_error("cannot sign");
  }
  // Shrinks to the length the real call reports.
  signature.resize(length);
  return signature;
}

}  // namespace

TestSigningKey::TestSigningKey() : key_(EVP_RSA_gen(512)) {
  if (key_ == nullptr) throw std::runtime_error("cannot make an RSA key");
}

TestSigningKey::~TestSigningKey() { EVP_PKEY_free(key_); }

std::string TestSigningKey::ModulusHex() const { return NumberHex(key_, OSSL_PKEY_PARAM_RSA_N); }

std::string TestSigningKey::ExponentHex() const { return NumberHex(key_, OSSL_PKEY_PARAM_RSA_E); }

std::vector<std::uint8_t> TestSigningKey::Sign(const std::vector<std::uint8_t>& data) const {
  // Hashes first and names MD5, so the signature carries the DigestInfo. SignBlock skips both
  // steps.
  return SignWith(key_, Md5(data), EVP_md5());
}

std::vector<std::uint8_t> TestSigningKey::SignBlock(const std::vector<std::uint8_t>& block) const {
  return SignWith(key_, block, nullptr);
}

std::vector<std::uint8_t> Md5(const std::vector<std::uint8_t>& data) {
  // Sixteen bytes is the size of an MD5 digest.
  std::vector<std::uint8_t> digest(16);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr);
  return digest;
}

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string ToHex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (std::uint8_t byte : bytes) {
    // High nibble first, so 0x3C gives "3C".
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0f];
  }
  return hex;
}

}  // namespace vexa::test
