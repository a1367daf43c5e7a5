// Loose objects that code git started puts in a repository (a hook's `git add`): placed
// under their name only as the guard's own copy, and only when what the file holds is the
// object that name says (git reads an object by its name and trusts what it finds, so a file
// planted under the name of content still to come would stand for that content).
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "assistant/sandbox/guard/guard.hpp"

namespace vexa::guard {
namespace {

// SHA-1, as git names objects by it.
class Sha1 {
 public:
  void add(const unsigned char* p, std::size_t n) {
    length_ += n;
    while (n > 0) {
      const std::size_t take = std::min(n, sizeof block_ - used_);
      std::memcpy(block_ + used_, p, take);
      used_ += take;
      p += take;
      n -= take;
      if (used_ == sizeof block_) {
        compress();
        used_ = 0;
      }
    }
  }
  std::array<unsigned char, 20> finish() {
    const std::uint64_t bits = length_ * 8;
    const unsigned char one = 0x80;
    add(&one, 1);
    const unsigned char zero = 0;
    while (used_ != 56) add(&zero, 1);
    unsigned char size[8];
    for (int i = 0; i < 8; ++i) size[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    add(size, 8);
    std::array<unsigned char, 20> out{};
    for (int i = 0; i < 20; ++i) out[i] = static_cast<unsigned char>(h_[i / 4] >> (24 - 8 * (i % 4)));
    return out;
  }

 private:
  static std::uint32_t rol(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
  void compress() {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i)
      w[i] = static_cast<std::uint32_t>(block_[4 * i]) << 24 | static_cast<std::uint32_t>(block_[4 * i + 1]) << 16 |
             static_cast<std::uint32_t>(block_[4 * i + 2]) << 8 | block_[4 * i + 3];
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
      else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
      else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      else f = b ^ c ^ d, k = 0xCA62C1D6;
      const std::uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d, d = c, c = rol(b, 30), b = a, a = t;
    }
    h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e;
  }
  std::uint32_t h_[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  unsigned char block_[64] = {};
  std::size_t used_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace

std::array<unsigned char, 20> sha1_of(std::string_view bytes) {
  Sha1 h;
  h.add(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return h.finish();
}

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Reads the object's header ("blob 12\0") from the start of its inflated bytes: the size it
// gives, once the header is whole.
struct Header {
  std::string text;
  bool whole = false;
  std::uint64_t size = 0;
  bool take(const unsigned char* p, std::size_t n, std::size_t& used) {
    used = 0;
    while (!whole && used < n) {
      const char c = static_cast<char>(p[used++]);
      if (c == '\0') {
        const auto space = text.find(' ');
        if (space == std::string::npos) return false;
        const std::string type = text.substr(0, space);
        if (type != "blob" && type != "tree" && type != "commit" && type != "tag") return false;
        const std::string digits = text.substr(space + 1);
        if (digits.empty() || digits.size() > 19 || (digits.size() > 1 && digits[0] == '0')) return false;
        for (char d : digits)
          if (d < '0' || d > '9') return false;
        size = std::stoull(digits);
        whole = true;
      } else {
        if (text.size() >= 32) return false;
        text += c;
      }
    }
    return true;
  }
};

std::string random_suffix() {
  unsigned char random[8];
  if (::getrandom(random, sizeof random, 0) != sizeof random) return {};
  std::string out;
  for (unsigned char b : random) out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
  return out;
}

}  // namespace

bool is_object_name(std::string_view name, std::size_t length) {
  if (name.size() != length) return false;
  for (char c : name)
    if (!hex_digit(c)) return false;
  return true;
}

int place_object(int from_dir, const std::string& from, int to_dir, const std::string& to, std::string_view prefix,
                 bool move) {
  // Only SHA-1's names are told: an object of a repository of longer names is git's own.
  if (!is_object_name(prefix, 2) || !is_object_name(to, 38)) return -EPERM;
  Fd in(::openat(from_dir, from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (!in || ::fstat(in.get(), &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode)) return -EPERM;
  const std::string suffix = random_suffix();
  if (suffix.empty()) return -EIO;
  const std::string own = "tmp_obj_vexa-guard-" + suffix;
  Fd out(::openat(to_dir, own.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444));
  if (!out) return -errno;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) {
    ::unlinkat(to_dir, own.c_str(), 0);
    return -ENOMEM;
  }
  Sha1 sha;
  Header header;
  std::uint64_t content = 0;
  bool ok = true, ended = false;
  int error = 0;
  unsigned char buf[65536], plain[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = -errno;
      break;
    }
    if (n == 0) break;
    // The bytes kept are those read once: what the caller writes later reaches no copy.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error = w < 0 ? -errno : -EIO;
        break;
      }
      done += w;
    }
    if (error) break;
    if (ended) {
      ok = false;  // bytes after the object's end: no file git writes
      continue;
    }
    z.next_in = buf;
    z.avail_in = static_cast<uInt>(n);
    while (z.avail_in > 0 && !ended && ok) {
      z.next_out = plain;
      z.avail_out = sizeof plain;
      const int r = inflate(&z, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END) {
        ok = false;
        break;
      }
      const std::size_t got = sizeof plain - z.avail_out;
      sha.add(plain, got);
      std::size_t used = 0;
      if (!header.whole && !header.take(plain, got, used)) ok = false;
      if (header.whole) content += got - used;
      if (r == Z_STREAM_END) {
        ended = true;
        if (z.avail_in > 0) ok = false;
      }
    }
  }
  inflateEnd(&z);
  if (!error && ::fsync(out.get()) != 0) error = -errno;
  out = Fd();
  ok = ok && ended && header.whole && content == header.size;
  if (ok) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    for (unsigned char b : sha.finish()) name += kHex[b >> 4], name += kHex[b & 15];
    ok = name == std::string(prefix) + to;
  }
  if (error || !ok) {
    ::unlinkat(to_dir, own.c_str(), 0);
    if (!error)
      std::fprintf(stderr,
                   "vexa-guard: the object %.*s%s was not written: what the file holds is not the object of that "
                   "name\n",
                   static_cast<int>(prefix.size()), prefix.data(), to.c_str());
    return error ? error : -EPERM;
  }
  // An object of that name there already is the same object.
  int r = ::linkat(to_dir, own.c_str(), to_dir, to.c_str(), 0) == 0 || errno == EEXIST ? 0 : -errno;
  ::unlinkat(to_dir, own.c_str(), 0);
  if (r == 0 && move) ::unlinkat(from_dir, from.c_str(), 0);
  return r;
}

}  // namespace vexa::guard
