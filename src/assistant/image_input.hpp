#pragma once
// Images sent to a model come only from the workspace's image store: a reference
// ".vexa/images/<uuid>.<ext>" whose real location, links followed, lies inside the store.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "assistant/providers/transport.hpp"

namespace vexa::assistant {

// Larger files are not sent (the store never takes more).
inline constexpr std::size_t kMaxImageBytes = 10'000'000;

bool parse_image_reference(std::string_view reference);
// The canonical path of the stored file, or none (not a store reference, outside the
// store once links are followed, or missing).
std::optional<std::filesystem::path> resolve_image_reference(const std::filesystem::path& workspace_root,
                                                             std::string_view reference);

// The image data of a request: every image part of the messages read once by id,
// rejected and unreadable ones logged and skipped. Blocking (file reads).
std::map<std::string, providers::EncodedImage> build_image_data(const std::filesystem::path& workspace_root,
                                                                std::span<const providers::ProviderMessage> messages);

// Every image part replaced by the text "[image omitted]".
void omit_images(std::vector<providers::ProviderMessage>& messages);

}  // namespace vexa::assistant
