#pragma once
// The image data of a model request. Images come only from the workspace's image store:
// a reference whose real location, links followed, lies inside the store.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "assistant/providers/transport.hpp"

namespace vexa::assistant {

// Every image part of the messages read once by id, rejected, unreadable and oversized
// (above the store's limit) ones logged and skipped. Blocking (file reads).
std::map<std::string, providers::EncodedImage> build_image_data(const std::filesystem::path& workspace_root,
                                                                std::span<const providers::ProviderMessage> messages);

// Every image part replaced by the text "[image omitted]".
void omit_images(std::vector<providers::ProviderMessage>& messages);

}  // namespace vexa::assistant
