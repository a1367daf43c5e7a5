#pragma once
// Signing update packages the way a release is signed: a minisign key pair made with
// OpenSSL, detached signatures (pre-hashed with BLAKE2b-512, or of the whole file) with a
// trusted comment and the global signature over both. Header-only, for tests and the
// release_signer helper.
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "util/base64.hpp"

namespace vexa::testing {

struct SigningKey {
  std::string seed;    // 32 bytes
  std::string pub;     // 32 bytes
  std::string key_id;  // 8 bytes
};

namespace detail {
inline std::string ed25519_sign(const SigningKey& k, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(k.seed.data()),
                                   k.seed.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("Ed25519 signing failed");
  return sig;
}

inline std::string hex_id(std::string_view id) {
  std::string out;
  for (std::size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", static_cast<unsigned char>(id[i]));
  return out;
}
}  // namespace detail

inline SigningKey signing_key_from_seed(std::string seed, std::string key_id) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                   seed.size()),
      EVP_PKEY_free);
  std::string pub(32, '\0');
  std::size_t len = pub.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1)
    throw std::runtime_error("Ed25519 key failed");
  return {std::move(seed), std::move(pub), std::move(key_id)};
}

inline SigningKey make_signing_key() {
  std::string seed(32, '\0'), id(8, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), 32);
  RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), 8);
  return signing_key_from_seed(std::move(seed), std::move(id));
}

// What a build carries as its update key: Base64 of the public-key file.
inline std::string public_key_text(const SigningKey& k) {
  std::string file = fmt::format("untrusted comment: minisign public key {}\n", detail::hex_id(k.key_id));
  file += base64_encode("Ed" + k.key_id + k.pub) + "\n";
  return base64_encode(file);
}

struct SignOptions {
  std::string trusted_comment = "timestamp:1767225600\tfile:vexa.AppImage\thashed";
  bool prehashed = true;
};

// The signature file's lines, before they are joined and Base64-encoded.
struct SignatureLines {
  std::string untrusted = "untrusted comment: signature from minisign secret key";
  std::string algorithm;  // "ED" or "Ed"
  std::string key_id;
  std::string signature;  // 64 bytes
  std::string trusted_comment;
  std::string global;  // 64 bytes
};

inline SignatureLines signature_lines(const SigningKey& k, std::string_view bytes, const SignOptions& o = {}) {
  SignatureLines l;
  l.algorithm = o.prehashed ? "ED" : "Ed";
  l.key_id = k.key_id;
  std::string message(bytes);
  if (o.prehashed) {
    unsigned char md[64];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_blake2b512(), nullptr);
    message.assign(reinterpret_cast<const char*>(md), n);
  }
  l.signature = detail::ed25519_sign(k, message);
  l.trusted_comment = o.trusted_comment;
  l.global = detail::ed25519_sign(k, l.signature + l.trusted_comment);
  return l;
}

// The manifest's `signature` member for these lines.
inline std::string signature_text(const SignatureLines& l) {
  std::string file = l.untrusted + "\n" + base64_encode(l.algorithm + l.key_id + l.signature) + "\n" +
                     "trusted comment: " + l.trusted_comment + "\n" + base64_encode(l.global) + "\n";
  return base64_encode(file);
}

inline std::string sign_package(const SigningKey& k, std::string_view bytes, const SignOptions& o = {}) {
  return signature_text(signature_lines(k, bytes, o));
}

}  // namespace vexa::testing
