#pragma once
#include <cstddef>
#include <span>
#include <string_view>

namespace vexa {

// One file carried inside the executable (UI assets, migrations, templates).
struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

}  // namespace vexa

std::span<const vexa::EmbeddedFile> vexa_ui_assets();
std::span<const vexa::EmbeddedFile> vexa_db_migrations();
std::span<const vexa::EmbeddedFile> vexa_bundled_templates();
