/*
 * Decodes a Base64-wrapped public key and checks a package's bytes against a Base64-wrapped
 * signature file. Both readers split the decoded text into lines, test each line's prefix or exact
 * decoded size, and only then copy bytes from fixed offsets. verify_signature needs two Ed25519
 * checks to pass with the same key: one over the package or its hash, one over that signature
 * joined with the trusted comment.
 */
#include "updates/signature.hpp"

#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "util/base64.hpp"

namespace vexa::updates {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of a key or signature file; a final line break is optional, CR LF is accepted.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the decoded file must outlive them. An empty text gives no
  // lines, and "a\r\nb\n" gives "a" and "b" with no empty third line.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// `sig` must point at 64 readable bytes; the size tests in verify_signature ensure that. A failed
// setup counts as a mismatch.
bool ed25519_verify(const PublicKey& key, std::string_view message, const unsigned char* sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()), message.size()) ==
         1;
}

std::optional<std::string> blake2b512(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(md), len);
}

}  // namespace

// Walks from the last byte to the first: the bytes 01 02 03 04 05 06 07 08 become
// "0807060504030201".
std::string key_id_text(const std::array<unsigned char, 8>& id) {
  std::string out;
  for (std::size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

Result<PublicKey> read_public_key(std::string_view text) {
  if (text.empty())
    return fail(ErrorKind::Other, "This VEXA build carries no update public key, so it cannot verify update packages.");
  auto bad = [](std::string_view why) {
    return fail(ErrorKind::Other, fmt::format("The update public key of this build is not valid: {}.", why));
  };
  auto file = base64_decode(text);
  if (!file) return bad("it is not Base64 text");
  auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return bad("it is not a public-key file");
  auto raw = base64_decode(lines[1]);
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which gives the offsets copied
  // from below.
  if (!raw || raw->size() != 42) return bad("its key line is malformed");
  if (raw->compare(0, 2, "Ed") != 0) return bad("it is not an Ed25519 key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Status verify_signature(const PublicKey& key, std::string_view signature, std::string_view bytes) {
  auto bad = [](std::string_view why) {
    return fail(ErrorKind::Other, fmt::format("The update signature is not valid: {}.", why));
  };
  auto file = base64_decode(signature);
  if (!file) return bad("it is not Base64 text");
  auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return bad("it is not a signature file");
  auto sig = base64_decode(lines[1]);
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!sig || sig->size() != 74) return bad("its signature line is malformed");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return bad("its global signature is malformed");

  std::string_view alg(sig->data(), 2);
  // "Ed" signs the package bytes themselves, "ED" their BLAKE2b-512 hash; read_public_key accepts
  // only "Ed", and that key serves both.
  if (alg != "Ed" && alg != "ED") return bad("it uses an unknown algorithm");
  std::array<unsigned char, 8> id;
  std::memcpy(id.data(), sig->data() + 2, 8);
  // Compared first so that a foreign key is reported by its id rather than as a mismatch of the
  // bytes.
  if (id != key.key_id)
    return fail(ErrorKind::Other,
                fmt::format("The update package was signed with another key (key id {}; this build trusts key id {}).",
                            key_id_text(id), key_id_text(key.key_id)));

  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  std::optional<std::string> hashed;
  if (alg == "ED") {
    hashed = blake2b512(bytes);
    if (!hashed) return fail(ErrorKind::Other, "Failed to hash the update package.");
  }
  if (!ed25519_verify(key, hashed ? std::string_view(*hashed) : bytes, sig_bytes))
    return fail(ErrorKind::Other, "The update package does not match its signature.");

  // The global signature covers the signature and the trusted comment together.
  std::string signed_comment(sig->data() + 10, 64);
  // The 64 raw signature bytes come first, then the comment without its prefix; any other layout
  // would differ from the bytes that were signed.
  signed_comment += lines[2].substr(kTrusted.size());
  if (!ed25519_verify(key, signed_comment, reinterpret_cast<const unsigned char*>(global->data())))
    return fail(ErrorKind::Other, "The update signature's trusted comment does not match its global signature.");
  return {};
}

}  // namespace vexa::updates
