#include "secrets/aead.h"

#include <limits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace orvesta::secrets {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Error opensslErr(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Errf("aes-gcm: {} failed", what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Errf("aes-gcm: {} failed: {}", what, buf);
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

bool fitsInt(size_t n) { return n <= static_cast<size_t>(std::numeric_limits<int>::max()); }

}  // namespace

Result<Aead> Aead::New(std::string_view key) {
  if (key.size() != kKeySize) return Fail(Errf("aes-gcm: invalid key size {}", key.size()));
  return Aead(std::string(key));
}

Aead::~Aead() {
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

Result<std::string> Aead::Seal(std::string_view nonce, std::string_view plaintext,
                               std::string_view aad) const {
  if (nonce.size() != kNonceSize) return Fail(NewErr("aes-gcm: invalid nonce size"));
  if (!fitsInt(plaintext.size()) || !fitsInt(aad.size())) return Fail(NewErr("aes-gcm: input too large"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(opensslErr("context"));
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key_), bytes(nonce)) != 1) {
    return Fail(opensslErr("init"));
  }
  int len = 0;
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1) {
    return Fail(opensslErr("additional data"));
  }
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), dst, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1) {
      return Fail(opensslErr("encrypt"));
    }
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &len) != 1) return Fail(opensslErr("encrypt"));
  written += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), dst + written) != 1) {
    return Fail(opensslErr("tag"));
  }
  out.resize(static_cast<size_t>(written) + kTagSize);
  return out;
}

Result<std::string> Aead::Open(std::string_view nonce, std::string_view sealed,
                               std::string_view aad) const {
  static const Error authFailed = NewErr("message authentication failed");
  if (nonce.size() != kNonceSize) return Fail(NewErr("aes-gcm: invalid nonce size"));
  if (sealed.size() < kTagSize) return Fail(authFailed);
  if (!fitsInt(sealed.size()) || !fitsInt(aad.size())) return Fail(NewErr("aes-gcm: input too large"));
  std::string_view cipher = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(opensslErr("context"));
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key_), bytes(nonce)) != 1) {
    return Fail(opensslErr("init"));
  }
  int len = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1) {
    return Fail(opensslErr("additional data"));
  }
  std::string out(cipher.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  if (!cipher.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), dst, &len, bytes(cipher), static_cast<int>(cipher.size())) != 1) {
      OPENSSL_cleanse(out.data(), out.size());
      return Fail(authFailed);
    }
    written = len;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return Fail(opensslErr("tag"));
  }
  if (EVP_DecryptFinal_ex(ctx.get(), dst + written, &len) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(authFailed);
  }
  written += len;
  out.resize(static_cast<size_t>(written));
  return out;
}

}  // namespace orvesta::secrets
