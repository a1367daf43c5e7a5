#pragma once
// Detached package signatures in the minisign format: an Ed25519 signature of the file
// (or of its BLAKE2b-512 hash) and a global signature that binds the trusted comment to
// it, both checked against the public key the application carries.
#include <array>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vexa::updates {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// The key as the build carries it: Base64 of the public-key file (a comment line, then
// the key line).
Result<PublicKey> read_public_key(std::string_view text);

// `signature` is Base64 of the signature file, as the release manifest gives it.
Status verify_signature(const PublicKey& key, std::string_view signature, std::string_view bytes);

// How key ids are shown: sixteen upper-case hex digits, the id read as a little-endian number.
std::string key_id_text(const std::array<unsigned char, 8>& id);

}  // namespace vexa::updates
