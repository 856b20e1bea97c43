/*
 * Implements HMAC, HKDF, the ChaCha20-Poly1305 AEAD, random filling and wiping on OpenSSL's EVP
 * layer. Failures that only allocation or a missing provider can cause are thrown through
 * throw_openssl, while failures the input can cause come back as error text. The HMAC and cipher
 * algorithm objects are fetched once into function-local statics and shared by every call. Each
 * call builds its own context, which a unique_ptr deleter frees. Seal and open push the associated
 * data before the message through update_in_pieces, which splits spans so that each length fits in
 * an int.
 */
#include "core/crypto/crypto.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace kelvarn::core::crypto {

namespace {

// OpenSSL fails here only when it cannot allocate or its default provider is
// missing: no input reaches these failures, so they are thrown rather than
// returned.
[[noreturn]] void throw_openssl(std::string_view what) {
  // This takes the oldest queued error and clears the rest, so a later failure does not report a
  // stale entry.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "no detail";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  throw std::runtime_error(fmt::format("{}: {}", what, buf));
}

// The last queued OpenSSL error's text, for failures that are the input's.
std::string openssl_error_text(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Algorithms are fetched once per process: a fetch looks the name up in the
// provider tables, which costs more than a short message's MAC.
EVP_MAC* hmac_algorithm() {
  // The lambda runs once even if the first calls are concurrent. The fetched object is kept for
  // the rest of the process and is never freed here.
  static EVP_MAC* const mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    if (m == nullptr) throw_openssl("HMAC unavailable");
    return m;
  }();
  return mac;
}

EVP_CIPHER* aead_algorithm() {
  static EVP_CIPHER* const cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (c == nullptr) throw_openssl("ChaCha20-Poly1305 unavailable");
    return c;
  }();
  return cipher;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP update calls take int lengths: longer inputs go in pieces.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

// Feeds `in` through `update` piece by piece; out may be null (associated data).
template <class Update>
bool update_in_pieces(std::span<const std::uint8_t> in, std::uint8_t* out, Update update) {
  // An empty span makes no update call and counts as success.
  while (!in.empty()) {
    const std::size_t n = std::min(in.size(), kMaxPiece);
    int written = 0;
    // Since n is at most 2^30, the cast to int keeps its value.
    if (update(out, &written, in.data(), static_cast<int>(n)) != 1) return false;
    // The output pointer advances by the count the update reports as written.
    if (out != nullptr) out += written;
    in = in.subspan(n);
  }
  return true;
}

CipherCtx aead_context(bool encrypt, const Key32& key, const AeadNonce& nonce) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw_openssl("cipher context");
  const int ok =
      encrypt ? EVP_EncryptInit_ex2(ctx.get(), aead_algorithm(), key.data(), nonce.data(), nullptr)
              : EVP_DecryptInit_ex2(ctx.get(), aead_algorithm(), key.data(), nonce.data(), nullptr);
  // The key and nonce are bound here, so a context serves exactly one message.
  if (ok != 1) throw_openssl("cipher init");
  return ctx;
}

}  // namespace

Digest32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  // HMAC pads its key with zeros to the block size, so an empty key is the
  // same key as one zero byte; OpenSSL takes no empty key.
  static constexpr std::uint8_t kZero[1] = {0};
  // kZero is one zero byte, which after zero padding gives the same block as an empty key.
  if (key.empty()) key = kZero;

  MacCtx ctx(EVP_MAC_CTX_new(hmac_algorithm()));
  if (!ctx) throw_openssl("HMAC context");
  // This is a writable array because the parameter constructor takes char*. The length 0 makes
  // OpenSSL measure the string up to its terminator.
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) throw_openssl("HMAC init");
  // An empty message skips the update, and finalizing alone yields the HMAC of no data.
  if (!message.empty() && EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1) {
    throw_openssl("HMAC update");
  }
  Digest32 out{};
  std::size_t len = 0;
  // Checking len as well ensures exactly 32 bytes were produced.
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    throw_openssl("HMAC final");
  }
  return out;
}

std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> salt,
                                      std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> info, std::size_t length) {
  constexpr std::size_t kHash = 32;
  // The block counter is one byte, so at most 255 blocks of 32 bytes, which is 8160 bytes, can be
  // produced.
  if (length > 255 * kHash) {
    throw std::invalid_argument(
        fmt::format("HKDF-SHA256 output of {} bytes exceeds {}", length, 255 * kHash));
  }
  // Extract; an empty salt is a key of zeros either way (see hmac_sha256).
  Digest32 prk = hmac_sha256(salt, ikm);

  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i).
  std::vector<std::uint8_t> out;
  out.reserve(length);
  std::vector<std::uint8_t> block;
  block.reserve(kHash + info.size() + 1);
  Digest32 t{};
  // For length 42, block 1 contributes 32 bytes and block 2 its first 10, after which the loop
  // stops.
  for (std::size_t i = 1; out.size() < length; ++i) {
    block.clear();
    if (i > 1) block.insert(block.end(), t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    // The length check bounds i to 255, so this cast never wraps.
    block.push_back(static_cast<std::uint8_t>(i));
    t = hmac_sha256(prk, block);
    const std::size_t take = std::min(kHash, length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
  }
  // PRK, the last block and its input all derive from the key material, so they are wiped. The
  // output becomes the caller's to wipe.
  wipe(prk);
  wipe(t);
  wipe(block);
  return out;
}

std::vector<std::uint8_t> chacha20_poly1305_seal(const Key32& key, const AeadNonce& nonce,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::span<const std::uint8_t> aad) {
  CipherCtx ctx = aead_context(true, key, nonce);
  // The tag goes straight after the ciphertext, at offset plaintext.size().
  std::vector<std::uint8_t> out(plaintext.size() + kAeadTagSize);
  const auto update = [&](std::uint8_t* o, int* n, const std::uint8_t* in, int len) {
    return EVP_EncryptUpdate(ctx.get(), o, n, in, len);
  };
  // The associated data must be fed before the plaintext; it passes a null output because it is
  // authenticated without being encrypted.
  if (!update_in_pieces(aad, nullptr, update) || !update_in_pieces(plaintext, out.data(), update)) {
    throw_openssl("ChaCha20-Poly1305 encrypt");
  }
  // A stream cipher: the final step writes no bytes.
  std::uint8_t none[16];
  int final_len = 0;
  // The tag can be read only after the final step has completed it.
  if (EVP_EncryptFinal_ex(ctx.get(), none, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize),
                          out.data() + plaintext.size()) != 1) {
    throw_openssl("ChaCha20-Poly1305 tag");
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> chacha20_poly1305_open(
    const Key32& key, const AeadNonce& nonce, std::span<const std::uint8_t> sealed,
    std::span<const std::uint8_t> aad) {
  // Input shorter than a tag is refused before any OpenSSL call.
  if (sealed.size() < kAeadTagSize) {
    return std::unexpected(fmt::format("sealed data of {} bytes is shorter than its {}-byte tag",
                                       sealed.size(), kAeadTagSize));
  }
  const auto ciphertext = sealed.first(sealed.size() - kAeadTagSize);
  std::array<std::uint8_t, kAeadTagSize> tag{};
  std::copy(sealed.end() - static_cast<std::ptrdiff_t>(kAeadTagSize), sealed.end(), tag.begin());

  CipherCtx ctx = aead_context(false, key, nonce);
  // The expected tag is set before decrypting, and the final step compares against it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                          tag.data()) != 1) {
    throw_openssl("ChaCha20-Poly1305 tag");
  }
  std::vector<std::uint8_t> out(ciphertext.size());
  const auto update = [&](std::uint8_t* o, int* n, const std::uint8_t* in, int len) {
    return EVP_DecryptUpdate(ctx.get(), o, n, in, len);
  };
  if (!update_in_pieces(aad, nullptr, update) ||
      !update_in_pieces(ciphertext, out.data(), update)) {
    wipe(out);
    return std::unexpected(openssl_error_text("decryption failed"));
  }
  std::uint8_t none[16];
  int final_len = 0;
  // The final step verifies the tag, so output decrypted before it is wiped if verification fails.
  if (EVP_DecryptFinal_ex(ctx.get(), none, &final_len) != 1) {
    // Plaintext that fails authentication is never handed out.
    wipe(out);
    // This drops the queued error so that no later openssl_error_text picks it up.
    ERR_clear_error();
    return std::unexpected(std::string("authentication failed: ciphertext or tag altered"));
  }
  return out;
}

std::expected<void, std::string> fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // With flags 0 this reads the urandom source and may return fewer bytes than asked for large
    // requests, so the loop advances by n until the span is full.
    const ssize_t n = getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::system_category().message(errno));
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void wipe(std::span<std::uint8_t> secret) {
  // OPENSSL_cleanse is a zeroing the optimizer keeps. An empty span is skipped without a call.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

}  // namespace kelvarn::core::crypto
