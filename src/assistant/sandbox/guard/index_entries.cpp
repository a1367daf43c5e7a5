/*
 * Parses a git index held in memory and blanks the stat data of single entries in it. The reader
 * walks header, entries and extensions with one offset, and the first thing that does not fit
 * yields nullopt, not a partial result. Each entry's start offset is kept so that a caller can
 * hand it to the clearing function for the same bytes.
 */
#include "assistant/sandbox/guard/index_entries.hpp"

namespace vexa::guard {
namespace {

// git's offset varint (version 4 path compression).
bool varint(std::string_view s, std::size_t& at, std::size_t& out) {
  if (at >= s.size()) return false;
  auto c = static_cast<unsigned char>(s[at++]);
  std::uint64_t v = c & 127;
  while (c & 128) {
    // The bound on v keeps the shift below from losing high bits.
    if (at >= s.size() || v > (UINT64_MAX >> 8)) return false;
    c = static_cast<unsigned char>(s[at++]);
    // Adding one gives each value a single spelling: bytes 0x80 0x00 make 128, not a second zero.
    v = ((v + 1) << 7) | (c & 127);
  }
  out = static_cast<std::size_t>(v);
  return true;
}

}  // namespace

std::uint32_t index_field(std::string_view s, std::size_t at) {
  // Through unsigned char, or bytes from 0x80 up would sign-extend into the higher ones.
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

std::optional<IndexEntries> read_index_entries(std::string_view s, std::size_t hash) {
  if (s.size() < 12 + hash || s.substr(0, 4) != "DIRC") return std::nullopt;
  const std::uint32_t version = index_field(s, 4);
  if (version < 2 || version > 4) return std::nullopt;
  const std::uint32_t count = index_field(s, 8);
  const std::size_t end = s.size() - hash;
  IndexEntries out;
  std::string path;
  std::size_t at = 12;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = at;
    // Here at <= end holds, so the subtraction cannot wrap.
    if (end - at < kIndexStatBytes + hash + 2) return std::nullopt;
    const std::uint32_t mode = index_field(s, at + 24);
    at += kIndexStatBytes + hash;
    const auto flags =
        static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) << 8 | static_cast<unsigned char>(s[at + 1]));
    at += 2;
    bool unlooked = (flags & 0x8000) != 0;  // assume-unchanged
    if (flags & 0x4000) {
      if (version < 3 || end - at < 2) return std::nullopt;
      unlooked = unlooked || (static_cast<unsigned char>(s[at]) & 0x40) != 0;  // skip-worktree
      at += 2;
    }
    if (version == 4) {
      std::size_t strip = 0;
      if (!varint(s, at, strip) || strip > path.size()) return std::nullopt;
      // Version 4 keeps the previous entry's path minus its last `strip` bytes, so `path` must
      // outlive each pass.
      path.resize(path.size() - strip);
    } else {
      path.clear();
    }
    const std::size_t nul = s.find('\0', at);
    // The search may run into the checksum; a NUL found there ends no path.
    if (nul == std::string_view::npos || nul >= end) return std::nullopt;
    path.append(s.substr(at, nul - at));
    at = nul + 1;
    if (version < 4) {
      // Padded with NULs to a multiple of eight bytes from the entry's start.
      const std::size_t padded = entry + ((nul + 1 - entry + 7) & ~std::size_t{7});
      if (padded > end) return std::nullopt;
      for (std::size_t k = at; k < padded; ++k)
        if (s[k] != '\0') return std::nullopt;
      at = padded;
    }
    out.entries.push_back({entry, path, mode, (flags >> 12) & 3, unlooked});
    if ((mode & 0170000) == kIndexGitlink) out.gitlinks.insert(path);
    if (unlooked) out.unlooked.insert(path);
  }
  while (at < end) {
    if (end - at < 8) return std::nullopt;
    const std::string_view signature = s.substr(at, 4);
    const std::uint32_t size = index_field(s, at + 4);
    if (signature == "link" || size > end - at - 8) return std::nullopt;
    at += 8 + size;
  }
  return out;
}

bool clear_index_stat(std::string& index, std::size_t at) {
  bool changed = false;
  for (std::size_t k = 0; k < kIndexStatBytes; ++k) {
    if (k >= 24 && k < 28) continue;  // the mode
    // Tested before the byte is overwritten.
    changed = changed || index[at + k] != '\0';
    index[at + k] = '\0';
  }
  return changed;
}

}  // namespace vexa::guard
