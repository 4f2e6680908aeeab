#include "download/signature_verifier.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "common/service_utils.h"

namespace vexa::service {

namespace {

constexpr std::size_t kMd5Length = 16;
constexpr std::size_t kReadBlockBytes = 1024 * 1024;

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

using Md5Digest = std::array<std::uint8_t, kMd5Length>;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// A file opened for reading, closed when it goes out of scope.
struct ReadableFile {
  explicit ReadableFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;
  ~ReadableFile() {
    if (fd >= 0) ::close(fd);
  }
  const int fd;
};

std::optional<Md5Digest> Md5(const std::vector<std::uint8_t>& data) {
  Md5Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr) != 1 ||
      length != kMd5Length) {
    return std::nullopt;
  }
  return digest;
}

// The digest of a file read in blocks, so that memory does not grow with the
// file (a package may be hundreds of megabytes). An unreadable or empty file
// has none.
std::optional<Md5Digest> Md5OfFile(const std::string& path) {
  const ReadableFile file(path);
  if (file.fd < 0) return std::nullopt;
  ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
  std::vector<std::uint8_t> block(kReadBlockBytes);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(file.fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
  }
  Md5Digest digest{};
  unsigned int length = 0;
  if (total == 0 || EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != kMd5Length) {
    return std::nullopt;
  }
  return digest;
}

bool VerifyMd5Signature(EVP_PKEY* key, const Md5Digest& digest, const std::vector<std::uint8_t>& signature) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_md5()) > 0 &&
         EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                         digest.size()) == 1;
}

// One key and one byte order of the signature whose decrypted block can
// still match the data: what is left to decide once the digest is known.
struct Candidate {
  EVP_PKEY* key;
  const std::vector<std::uint8_t>* signature;
  std::vector<std::uint8_t> block;
};

// The server signs either the bare digest or the digest with its DigestInfo;
// anything shorter than the digest is not a signature of ours.
bool MayMatchDigest(const std::vector<std::uint8_t>& block) {
  if (block.size() == kMd5Length) return true;
  return block.size() >= kMd5DigestInfoPrefix.size() &&
         std::equal(kMd5DigestInfoPrefix.begin(), kMd5DigestInfoPrefix.end(), block.begin());
}

bool Accepts(const Candidate& candidate, const Md5Digest& digest) {
  if (candidate.block.size() == kMd5Length) {
    return std::equal(digest.begin(), digest.end(), candidate.block.begin());
  }
  return VerifyMd5Signature(candidate.key, digest, *candidate.signature);
}

// Decrypts every signature with every key first: the data's digest, the one
// costly step, is computed once, and only when some block can match it.
template <typename DigestOfData>
bool Decide(const std::vector<EvpPkeyPtr>& keys, const std::vector<std::vector<std::uint8_t>>& signatures,
            DigestOfData digest_of_data) {
  std::vector<Candidate> candidates;
  for (const EvpPkeyPtr& key : keys) {
    for (const auto& signature : signatures) {
      if (auto block = RecoverBlock(key.get(), signature); block && MayMatchDigest(*block)) {
        candidates.push_back({key.get(), &signature, std::move(*block)});
      }
    }
  }
  if (candidates.empty()) return false;
  const std::optional<Md5Digest> digest = digest_of_data();
  return digest && std::any_of(candidates.begin(), candidates.end(),
                               [&](const Candidate& candidate) { return Accepts(candidate, *digest); });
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
  return Decide(Keys({test_key}), {signature}, [&] { return Md5(data); });
}

bool SignatureVerifier::ValidateSignature(const std::string& data_path, const std::string& signature_path,
                                          bool test_key) const {
  return ValidateFile(data_path, signature_path, {test_key});
}

bool SignatureVerifier::ValidateWithEitherKey(const std::string& data_path,
                                              const std::string& signature_path) const {
  return ValidateFile(data_path, signature_path, {false, true});
}

bool SignatureVerifier::ValidateFile(const std::string& data_path, const std::string& signature_path,
                                     std::initializer_list<bool> test_keys) const {
  std::string hex;
  std::vector<std::uint8_t> signature;
  if (!ReadFileToString(signature_path, &hex) || !ConvertHexStringToData(hex, &signature) ||
      signature.empty()) {
    return false;
  }
  // Some signing tools write the signature least significant byte first.
  std::vector<std::uint8_t> reversed(signature.rbegin(), signature.rend());
  ErrorQueueGuard clear_errors;
  return Decide(Keys(test_keys), {std::move(signature), std::move(reversed)},
                [&] { return Md5OfFile(data_path); });
}

std::vector<EvpPkeyPtr> SignatureVerifier::Keys(std::initializer_list<bool> test_keys) const {
  std::vector<EvpPkeyPtr> keys;
  for (const bool test_key : test_keys) {
    if (EvpPkeyPtr key = GenerateRSA(test_key)) keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace vexa::service
