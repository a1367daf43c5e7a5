/*
 * Signs a made-up package with keys generated in each test and checks what verify_signature and
 * read_public_key accept or refuse. Forged signatures start as the separate lines of a good one,
 * get one change and are encoded again, so each refusal has a single cause. Error texts are
 * compared word for word, so rewording a message in the updater means changing the tables here as
 * well.
 */
#include <gtest/gtest.h>

#include "support/release_signing.hpp"
#include "updates/signature.hpp"
#include "util/base64.hpp"

namespace vexa::updates {
namespace signature_test {
namespace {

using testing::make_signing_key;
using testing::public_key_text;
using testing::sign_package;
using testing::signature_lines;
using testing::signature_text;

// The literal is split after \x7f because a hex escape takes in every hex digit that follows it:
// joined to "ELF", the E would become part of the escape.
const std::string kPackage =
    "\x7f"
    "ELF a package of sorts\n" +
    std::string(5000, 'x');

TEST(UpdateSignature, AcceptsBothSignatureAlgorithms) {
  auto key = make_signing_key();
  auto pub = read_public_key(public_key_text(key));
  ASSERT_TRUE(pub) << pub.error();
  // 152 Base64 characters are 38 groups of four, at most 114 bytes. The key line inside takes 56
  // of them, since its 42 bytes are again Base64.
  EXPECT_EQ(public_key_text(key).size(), 152u) << "the size a minisign public-key file encodes to";
  // The verifier is not told which form was used; it has to find that out from the signature
  // itself.
  for (bool prehashed : {true, false}) {
    auto sig = sign_package(key, kPackage, {.prehashed = prehashed});
    EXPECT_TRUE(verify_signature(*pub, sig, kPackage)) << prehashed;
  }
}

TEST(UpdateSignature, RefusesEveryTamperedForm) {
  auto key = make_signing_key();
  auto other = make_signing_key();
  auto pub = *read_public_key(public_key_text(key));
  auto lines = signature_lines(key, kPackage);
  // Works on a copy, so a change made for one case does not carry over into the next.
  auto with = [&](auto change) {
    auto l = lines;
    change(l);
    return signature_text(l);
  };
  struct Case {
    const char* what;
    std::string signature;
    std::string bytes;
    std::string error;
  };
  const std::string id = key_id_text(pub.key_id);
  std::array<unsigned char, 8> other_id;
  // The array starts uninitialised and has room for eight entries, so the key id copied here must
  // have exactly eight.
  std::copy(other.key_id.begin(), other.key_id.end(), other_id.begin());
  // Each row leaves the other checks satisfied. The foreign signature keeps this key's id, so only
  // the check of the package bytes can refuse it. The altered trusted comment leaves the package
  // signature good, so the global signature must catch it. Eight characters are two whole Base64
  // groups: they decode to six bytes, and the refusal is about the missing lines, not the
  // encoding.
  const Case cases[] = {
      {"truncated file", sign_package(key, kPackage), kPackage.substr(0, kPackage.size() - 1),
       "The update package does not match its signature."},
      {"one byte changed", sign_package(key, kPackage), "\x7e" + kPackage.substr(1),
       "The update package does not match its signature."},
      {"signed by another key with this key's id",
       with([&](auto& l) { l.signature = signature_lines(other, kPackage).signature; }), kPackage,
       "The update package does not match its signature."},
      {"another key's id", sign_package(other, kPackage), kPackage,
       "The update package was signed with another key (key id " + key_id_text(other_id) +
           "; this build trusts key id " + id + ")."},
      {"tampered trusted comment", with([](auto& l) { l.trusted_comment += " file:other.AppImage"; }), kPackage,
       "The update signature's trusted comment does not match its global signature."},
      {"unknown algorithm", with([](auto& l) { l.algorithm = "EX"; }), kPackage,
       "The update signature is not valid: it uses an unknown algorithm."},
      {"no trusted comment line", with([](auto& l) { l.trusted_comment.clear(); }).substr(0, 8), kPackage,
       "The update signature is not valid: it is not a signature file."},
      {"not base64", "not base64!", kPackage, "The update signature is not valid: it is not Base64 text."},
      {"short global signature", with([](auto& l) { l.global.resize(10); }), kPackage,
       "The update signature is not valid: its global signature is malformed."},
  };
  for (const auto& c : cases) {
    auto r = verify_signature(pub, c.signature, c.bytes);
    // Stops at the first form that is wrongly accepted, because a successful result has no error
    // to read on the next line.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, c.error) << c.what;
  }
}

TEST(UpdateSignature, PublicKeyForms) {
  auto key = make_signing_key();
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Decoded so that one case can drop the comment line and encode only what follows the first
  // newline.
  std::string file = *base64_decode(public_key_text(key));
  // The two forged key lines differ in length on purpose: "Ed" and 39 bytes make 41, one short of
  // the 42 a key line needs, while "XX" and 40 bytes have the right length and fail on the
  // algorithm.
  const Case cases[] = {
      {public_key_text(key), ""},
      {"", "This VEXA build carries no update public key, so it cannot verify update packages."},
      {"RWQ not base64", "The update public key of this build is not valid: it is not Base64 text."},
      {base64_encode(file.substr(file.find('\n') + 1)),
       "The update public key of this build is not valid: it is not a public-key file."},
      {base64_encode("untrusted comment: k\n" + base64_encode("Ed" + std::string(39, 'k')) + "\n"),
       "The update public key of this build is not valid: its key line is malformed."},
      {base64_encode("untrusted comment: k\n" + base64_encode("XX" + std::string(40, 'k')) + "\n"),
       "The update public key of this build is not valid: it is not an Ed25519 key."},
  };
  for (const auto& c : cases) {
    auto r = read_public_key(c.text);
    EXPECT_EQ(r ? std::string() : r.error().text, c.error) << c.text;
  }
}

}  // namespace
}  // namespace signature_test
}  // namespace vexa::updates
