#pragma once
// The workspace image store, <root>/.vexa/images: attached images are written there
// under fresh UUID names, and messages refer to them by ".vexa/images/<uuid>.<ext>".
// Every reader of an attachment goes through parse_image_reference or
// resolve_image_reference, which refuse anything outside the store.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records/message.hpp"
#include "util/result.hpp"

namespace vexa::assistant {

inline constexpr std::size_t kMaxImageBytes = 10'000'000;
inline constexpr std::string_view kImageStoreDir = ".vexa/images";

struct StoredImage {
  std::string id;
  std::string path;  // the reference
  std::string media_type;
  std::optional<std::string> filename;  // as the caller passed it
};

std::filesystem::path image_store_dir(const std::filesystem::path& root);

// Checks empty, size and media type before touching the disk; the file is created new
// (O_EXCL, O_NOFOLLOW, 0600) in a store that must really lie inside the root.
Result<StoredImage> store_workspace_image(const std::filesystem::path& root, std::string_view data,
                                          std::string_view media_type, std::optional<std::string> filename);
// The image part the store commands answer with (no width or height).
records::ImagePart image_part_of(StoredImage image);

// A well-formed store reference: relative, plain names only, ".vexa/images/" then a
// UUID file name with a png, jpg, jpeg, gif or webp extension.
bool parse_image_reference(std::string_view path);
// The canonical path of the stored file, or none when the reference is malformed, the
// file is missing, or it resolves (through links) outside the store.
std::optional<std::filesystem::path> resolve_image_reference(const std::filesystem::path& root,
                                                             std::string_view reference);
// "image/png", "image/jpeg", "image/gif" or "image/webp" by extension (any letter case).
std::optional<std::string> image_mime_type(const std::filesystem::path& path);

// The attachment check of a message: every part an image whose path is a store reference.
Status check_image_attachments(const std::vector<records::ContentPart>& parts);
// The same once the workspace is known: an attachment whose file exists must also resolve
// inside the store (a link out of the store is refused with the same text).
Status check_stored_image_attachments(const std::filesystem::path& root,
                                      const std::vector<records::ContentPart>& parts);

}  // namespace vexa::assistant
