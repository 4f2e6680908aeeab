#include "download/signature_verifier.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "common/service_utils.h"
#include "common/utils.h"

namespace vexa::service {

namespace {

constexpr std::size_t kMd5Length = 16;

// The DER DigestInfo that PKCS#1 v1.5 puts in front of an MD5 digest.
constexpr std::array<std::uint8_t, 18> kMd5DigestInfoPrefix = {
    0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
    0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};

struct BignumDeleter {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct ParamBuildDeleter {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using BignumPtr = std::unique_ptr<BIGNUM, BignumDeleter>;
using ParamBuildPtr = std::unique_ptr<OSSL_PARAM_BLD, ParamBuildDeleter>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

BignumPtr ToBignum(const std::vector<std::uint8_t>& big_endian) {
  return BignumPtr(BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), nullptr));
}

// OpenSSL leaves the reasons of a failed check on the thread's error queue,
// where a later TLS handshake on the same thread would find them.
class ErrorQueueGuard {
 public:
  ErrorQueueGuard() = default;
  ErrorQueueGuard(const ErrorQueueGuard&) = delete;
  ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
  ~ErrorQueueGuard() { ERR_clear_error(); }
};

// The signature with the PKCS#1 v1.5 type 1 padding removed.
std::optional<std::vector<std::uint8_t>> RecoverBlock(EVP_PKEY* key,
                                                      const std::vector<std::uint8_t>& signature) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> block(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
  std::size_t length = block.size();
  if (EVP_PKEY_verify_recover(ctx.get(), block.data(), &length, signature.data(),
                              signature.size()) <= 0) {
    return std::nullopt;
  }
  block.resize(length);
  return block;
}

std::optional<std::array<std::uint8_t, kMd5Length>> Md5(const std::vector<std::uint8_t>& data) {
  std::array<std::uint8_t, kMd5Length> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr) != 1 ||
      length != kMd5Length) {
    return std::nullopt;
  }
  return digest;
}

bool VerifyMd5Signature(EVP_PKEY* key, const std::array<std::uint8_t, kMd5Length>& digest,
                        const std::vector<std::uint8_t>& signature) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_md5()) > 0 &&
         EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                         digest.size()) == 1;
}

}  // namespace

void EvpPkeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

SignatureVerifier::SignatureVerifier(SigningKeys keys) : keys_(std::move(keys)) {}

EvpPkeyPtr SignatureVerifier::GenerateRSA(bool test_key) const {
  const auto& modulus = test_key ? keys_.test_modulus : keys_.modulus;
  if (modulus.empty() || keys_.exponent.empty()) return nullptr;

  BignumPtr n = ToBignum(modulus);
  BignumPtr e = ToBignum(keys_.exponent);
  ParamBuildPtr build(OSSL_PARAM_BLD_new());
  if (!n || !e || !build || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return nullptr;
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return nullptr;
  }
  return EvpPkeyPtr(key);
}

bool SignatureVerifier::ValidateSignature(const std::vector<std::uint8_t>& data,
                                          const std::vector<std::uint8_t>& signature,
                                          bool test_key) const {
  if (data.empty() || signature.empty()) return false;
  ErrorQueueGuard clear_errors;
  EvpPkeyPtr key = GenerateRSA(test_key);
  if (!key) return false;

  const auto block = RecoverBlock(key.get(), signature);
  const auto digest = Md5(data);
  if (!block || !digest) return false;

  // The server signs either the bare digest or the digest with its
  // DigestInfo; anything shorter than the digest is not a signature of ours.
  if (block->size() == kMd5Length) return std::equal(digest->begin(), digest->end(), block->begin());
  if (block->size() < kMd5DigestInfoPrefix.size()) return false;
  if (!std::equal(kMd5DigestInfoPrefix.begin(), kMd5DigestInfoPrefix.end(), block->begin())) {
    return false;
  }
  return VerifyMd5Signature(key.get(), *digest, signature);
}

bool SignatureVerifier::ValidateSignature(const std::string& data_path, const std::string& signature_path,
                                          bool test_key) const {
  std::vector<std::uint8_t> data;
  if (!device::utils::ReadBinaryFileContent(data_path, &data) || data.empty()) return false;
  std::string hex;
  std::vector<std::uint8_t> signature;
  if (!ReadFileToString(signature_path, &hex) || !ConvertHexStringToData(hex, &signature)) return false;

  if (ValidateSignature(data, signature, test_key)) return true;
  if (signature.empty()) return false;
  // Some signing tools write the signature least significant byte first.
  std::reverse(signature.begin(), signature.end());
  return ValidateSignature(data, signature, test_key);
}

}  // namespace vexa::service
