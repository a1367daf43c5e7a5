#pragma once
// The embedded UI as the page sees it: lookup order and content types.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/embedded.hpp"

namespace vexa::platform {

struct AssetHit {
  const EmbeddedFile* file;
  std::string_view content_type;
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const EmbeddedFile> files);

  // `path` is the request path without its query, still percent-encoded. Tries the
  // path, then path + ".html", path + "/index.html", then "index.html"; none only
  // when the table lacks "index.html" too.
  std::optional<AssetHit> find(std::string_view path) const;

 private:
  const EmbeddedFile* exact(const std::string& name) const;
  std::unordered_map<std::string_view, const EmbeddedFile*> by_name_;
};

// The type that the bytes' signature names (PNG, ICO, JPEG, GIF, WebP, fonts, wasm); empty
// when they carry none.
std::string_view sniffed_content_type(std::string_view bytes);

// From the bytes when they carry a known signature, else from the extension.
std::string_view asset_content_type(std::string_view name, std::string_view bytes);

// Invalid escapes are kept as they are.
std::string percent_decode(std::string_view text);

}  // namespace vexa::platform
