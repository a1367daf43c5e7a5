/*
 * Finds the embedded file for a request path and picks its content type. The constructor indexes
 * the files by name, find decodes the path and tries candidate names through exact, and the type
 * comes from the bytes' signature or else the extension. The table and its hits point into the
 * caller's files, which must outlive both.
 */
#include "platform/bridge/assets.hpp"

#include <array>
#include <utility>

namespace vexa::platform {
namespace {

bool starts_with_bytes(std::string_view bytes, std::string_view magic) {
  return bytes.substr(0, magic.size()) == magic;
}

std::string_view sniff(std::string_view b) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  // The sv suffix keeps the zero bytes: as a plain C string this would end at once, and an empty
  // signature matches everything.
  if (starts_with_bytes(b, "\x00\x00\x01\x00"sv)) return "image/x-icon";
  if (starts_with_bytes(b, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts_with_bytes(b, "GIF87a"sv) || starts_with_bytes(b, "GIF89a"sv)) return "image/gif";
  // RIFF is a container for other formats too, so the name at byte 8 decides. The size check comes
  // first because substr(8) throws on shorter input.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF"sv && b.substr(8, 4) == "WEBP"sv) return "image/webp";
  if (starts_with_bytes(b, "wOFF"sv)) return "font/woff";
  if (starts_with_bytes(b, "wOF2"sv)) return "font/woff2";
  // The literal is split because "\x00asm" in one piece would read \x00a as a single byte.
  if (starts_with_bytes(b,
                        "\x00"
                        "asm"sv))
    return "application/wasm";
  return {};
}

std::string_view by_extension(std::string_view name) {
  // The size must equal the number of rows: fewer rows would leave blank pairs, which a name
  // ending in a dot would match.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> k_types{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
  }};
  auto slash = name.rfind('/');
  // Only the last path segment counts, so "v1.2/readme" has no extension.
  auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(base.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& [e, type] : k_types)
    if (e == ext) return type;
  return "application/octet-stream";
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be there: "%2F" gives 2 * 16 + 15 = 47, a slash, while a trailing "%2" is
    // copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string_view sniffed_content_type(std::string_view bytes) { return sniff(bytes); }

std::string_view asset_content_type(std::string_view name, std::string_view bytes) {
  auto sniffed = sniff(bytes);
  return sniffed.empty() ? by_extension(name) : sniffed;
}

AssetTable::AssetTable(std::span<const EmbeddedFile> files) {
  // emplace keeps the first file when two share a name.
  for (const auto& f : files) by_name_.emplace(f.name, &f);
}

const EmbeddedFile* AssetTable::exact(const std::string& name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

std::optional<AssetHit> AssetTable::find(std::string_view path) const {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string name = percent_decode(path);
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  if (name.empty()) name = "index.html";

  const EmbeddedFile* hit = exact(name);
  if (!hit) hit = exact(name + ".html");
  if (!hit) hit = exact(name + "/index.html");
  // Unknown paths get the page itself, so serve_asset answers 404 only when the table has no
  // "index.html".
  if (!hit) hit = exact("index.html");
  if (!hit) return std::nullopt;
  // The type follows the file found, not the path asked for: "/settings" may resolve to
  // "settings.html" and is then HTML.
  return AssetHit{hit, asset_content_type(hit->name, hit->bytes())};
}

}  // namespace vexa::platform
