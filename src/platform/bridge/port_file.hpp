#pragma once
// The bridge port remembered between starts, so the page keeps one origin (and its
// local storage) across launches.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "util/result.hpp"

namespace vexa::platform {

// None when the file is missing or holds no valid port.
std::optional<std::uint16_t> read_port_file(const std::filesystem::path& file);

// Replaces the file atomically; mode 0600.
Status write_port_file(const std::filesystem::path& file, std::uint16_t port);

}  // namespace vexa::platform
