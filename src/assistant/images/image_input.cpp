/*
 * Prepares the image parts of a model request, either loading their files as base64 keyed by image
 * id or swapping them for a text placeholder. Loading takes each part through resolving, a size
 * check, reading and encoding. A failure before encoding logs a warning and moves on, so the map
 * can lack ids that the messages mention.
 */
#include "assistant/images/image_input.hpp"

#include <system_error>

#include <fmt/format.h>

#include "assistant/images/image_store.hpp"
#include "util/base64.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace vexa::assistant {

namespace fs = std::filesystem;

namespace {
// The run's log target: a turn reads its images (a fixed name, see util/log.hpp).
constexpr std::string_view kImageInputLog = "vexa_lib::assistant::engine";
}  // namespace

std::map<std::string, providers::EncodedImage> build_image_data(const fs::path& workspace_root,
                                                                std::span<const providers::ProviderMessage> messages) {
  std::map<std::string, providers::EncodedImage> out;
  for (const auto& m : messages)
    for (const auto& part : m.content) {
      const auto* image = std::get_if<records::ImagePart>(&part);
      // Only loaded ids are skipped, so an image that failed is tried and logged again if its id
      // recurs.
      if (!image || out.contains(image->id)) continue;
      auto file = resolve_image_reference(workspace_root, image->path);
      if (!file) {
        log::warn(kImageInputLog, "Rejecting non-store/escaping image path; skipping image_id={} path={}", image->id,
                  image->path);
        continue;
      }
      std::error_code ec;
      // The size is checked before reading, so an oversized file is not loaded; exactly 10,000,000
      // bytes still passes.
      auto size = fs::file_size(*file, ec);
      std::string error;
      if (ec) error = os_error_text(ec);
      else if (size > kMaxImageBytes)
        error = fmt::format("image is too large ({} bytes, max {})", size, kMaxImageBytes);
      // Starts as a failure and is replaced by the read only when no error was found, so the one
      // check below covers all three causes.
      Result<std::string> bytes = fail(ErrorKind::Other, error);
      if (error.empty()) bytes = read_file(*file);
      if (!bytes) {
        log::warn(kImageInputLog,
                  "Failed to read image file for provider request; skipping image_id={} path={} error={}", image->id,
                  file->string(), bytes.error());
        continue;
      }
      out.emplace(image->id, providers::EncodedImage{image->media_type, base64_encode(*bytes)});
    }
  return out;
}

void omit_images(std::vector<providers::ProviderMessage>& messages) {
  for (auto& m : messages)
    for (auto& part : m.content)
      if (std::holds_alternative<records::ImagePart>(part)) part = records::TextPart{"[image omitted]"};
}

}  // namespace vexa::assistant
