/*
 * Stores attached images under fresh names in the workspace and decides which references to them
 * are accepted. Storing validates the input, opens the store folder as a descriptor and creates
 * the file through it. For references, parse_image_reference judges the text alone, and
 * resolve_image_reference adds the file system checks once the text has passed. The attachment
 * checks are built on these two, and the one that looks at the disk runs the textual one over all
 * parts first.
 */
#include "assistant/images/image_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "json/codec.hpp"
#include "util/fs.hpp"
#include "util/path_confinement.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"
#include "util/workspace_state.hpp"

namespace vexa::assistant {
namespace fs = std::filesystem;
namespace ar = records;

namespace {

// `given` is what a caller may name and `stored` what is recorded: image/jpg is accepted, recorded
// as image/jpeg and saved with the extension jpg.
struct MediaType {
  std::string_view given;
  std::string_view stored;
  std::string_view extension;
};
constexpr std::array<MediaType, 5> kMediaTypes = {{
    {"image/png", "image/png", "png"},
    {"image/jpeg", "image/jpeg", "jpg"},
    {"image/jpg", "image/jpeg", "jpg"},
    {"image/gif", "image/gif", "gif"},
    {"image/webp", "image/webp", "webp"},
}};
// A reference may end in jpeg, although files written here get jpg.
constexpr std::array<std::string_view, 5> kReferenceExtensions = {"png", "jpg", "jpeg", "gif", "webp"};

Status write_new_file(const path_confinement::UniqueFd& dir, const std::string& name, std::string_view data) {
  auto fd = path_confinement::create_new_in(dir, name, 0600);
  if (!fd) return fail(ErrorKind::Other, fd.error().text());
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop advances by the count it returns. An
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd->get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Other, os_error_text(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The descriptor is released so that the result of close can be checked: some file systems
  // report a write error only then.
  if (::close(fd->release()) != 0) return fail(ErrorKind::Other, os_error_text(errno));
  return {};
}

std::string not_a_reference_text(std::string_view path) {
  return "assistant_send_message: image attachment path is not a workspace" + std::string(26, ' ') +
         "image-store reference (expected .vexa/images/<uuid>.<ext>): " + std::string(path);
}

// The numbers follow the order of the alternatives in ContentPart, so reordering that variant
// would change the names in error texts.
std::string_view part_kind(const ar::ContentPart& part) {
  switch (part.index()) {
    case 0: return "Text";
    case 1: return "Thinking";
    case 2: return "ToolUse";
    case 3: return "ToolResult";
    default: return "Image";
  }
}

}  // namespace

fs::path image_store_dir(const fs::path& root) { return workspace_state_dir(root) / "images"; }

Result<StoredImage> store_workspace_image(const fs::path& root, std::string_view data, std::string_view media_type,
                                          std::optional<std::string> filename) {
  if (data.empty()) return fail(ErrorKind::Other, "Image data is empty");
  if (data.size() > kMaxImageBytes)
    return fail(ErrorKind::Other, fmt::format("Image is too large ({} bytes, max {})", data.size(), kMaxImageBytes));
  // Case and surrounding white space do not matter for the match, so " Image/PNG " finds
  // image/png; the error text quotes the type as given.
  std::string wanted = ascii_lower(trim_white_space(media_type));
  const MediaType* type = nullptr;
  for (const auto& t : kMediaTypes)
    if (t.given == wanted) type = &t;
  if (!type) return fail(ErrorKind::Other, "Unsupported image type: " + std::string(media_type));

  fs::path dir = image_store_dir(root);
  // The root is created before the store is opened below it. A failure here is carried into
  // `store`, so a single check reports either step.
  auto made = create_dirs(root, 0700);
  auto store = made ? open_workspace_state_dir(root, "images", true, 0700)
                    : Result<path_confinement::UniqueFd>(fail(made.error()));
  if (!store) return fail("Failed to create image store " + dir.string() + ": " + store.error());

  StoredImage out;
  out.id = new_uuid();
  std::string name = out.id + "." + std::string(type->extension);
  // The path is relative to the root, in the form parse_image_reference expects, so a message
  // holding it does not depend on where the workspace lies.
  out.path = std::string(kImageStoreDir) + "/" + name;
  out.media_type = std::string(type->stored);
  out.filename = std::move(filename);
  if (auto st = write_new_file(*store, name, data); !st)
    return fail("Failed to write " + (root / out.path).string() + ": " + st.error());
  return out;
}

ar::ImagePart image_part_of(StoredImage image) {
  ar::ImagePart p;
  p.id = std::move(image.id);
  p.path = std::move(image.path);
  p.media_type = std::move(image.media_type);
  p.filename = std::move(image.filename);
  return p;
}

bool parse_image_reference(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  bool first = true;
  // A ".." is refused anywhere, a "." only as the first component. One further in falls to the
  // checks below: .vexa/./images/x fails the prefix, and .vexa/images/./x leaves a slash in the
  // name.
  for (std::size_t i = 0; i <= path.size();) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view c = path.substr(i, end - i);
    if (c == ".." || (first && c == ".")) return false;
    if (!c.empty()) first = false;
    i = end + 1;
  }
  constexpr std::string_view prefix = ".vexa/images/";
  if (!path.starts_with(prefix)) return false;
  std::string_view name = path.substr(prefix.size());
  if (name.empty() || name.find('/') != std::string_view::npos) return false;
  // The last dot splits the name, so a.b.png has the stem a.b, which must then parse as a UUID.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot + 1);
  // The comparison is exact, so PNG in capitals is refused here, while image_mime_type ignores
  // case.
  if (std::find(kReferenceExtensions.begin(), kReferenceExtensions.end(), ext) == kReferenceExtensions.end())
    return false;
  std::string_view stem = name.substr(0, dot);
  // The prefix has 9 characters and a hyphenated UUID 36, so 45 is the one length let through to
  // parse_uuid with this prefix.
  if (stem.starts_with("urn:uuid:") && stem.size() != 45) return false;
  return parse_uuid(stem).has_value();
}

std::optional<fs::path> resolve_image_reference(const fs::path& root, std::string_view reference) {
  if (!parse_image_reference(reference)) return std::nullopt;
  // A store folder that is itself a link out of the workspace holds nothing of it.
  fs::path store_dir = image_store_dir(root);
  auto store = path_confinement::confine(root, store_dir);
  struct stat st;
  if (!store || ::stat(store->c_str(), &st) != 0) return std::nullopt;
  // The reference already names the store folder, so it is joined to the root, yet it is confined
  // to the store: a link to another file of the workspace is refused too.
  auto file = path_confinement::confine(store_dir, root / fs::path(std::string(reference)));
  // A name that resolves to the store folder itself is no image, and stat turns away a missing
  // file.
  if (!file || *file == *store || ::stat(file->c_str(), &st) != 0) return std::nullopt;
  return std::move(*file);
}

std::optional<std::string> image_mime_type(const fs::path& path) {
  std::string name = path.filename().native();
  std::size_t dot = name.rfind('.');
  // A name whose only dot comes first has no extension: .png gives none, a.png gives image/png.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  std::string e = ascii_lower(ext);
  if (e == "png") return "image/png";
  if (e == "jpg" || e == "jpeg") return "image/jpeg";
  if (e == "gif") return "image/gif";
  if (e == "webp") return "image/webp";
  return std::nullopt;
}

// Stops at the first part that fails, and an empty list passes. Only the text of a reference is
// judged, so no workspace root is needed.
Status check_image_attachments(const std::vector<ar::ContentPart>& parts) {
  for (const auto& part : parts) {
    const auto* image = std::get_if<ar::ImagePart>(&part);
    if (!image)
      return fail(ErrorKind::Other, "assistant_send_message only accepts image attachments, got: " +
                                        std::string(part_kind(part)) + json::to_compact(part));
    if (!parse_image_reference(image->path)) return fail(ErrorKind::Other, not_a_reference_text(image->path));
  }
  return {};
}

Status check_stored_image_attachments(const fs::path& root, const std::vector<ar::ContentPart>& parts) {
  if (auto st = check_image_attachments(parts); !st) return st;
  for (const auto& part : parts) {
    // std::get cannot throw here, because the check above has already returned for a part that is
    // not an image.
    const auto& image = std::get<ar::ImagePart>(part);
    struct stat st;
    // lstat does not follow a final link, so a dangling link counts as present and is then
    // refused, not skipped as missing.
    if (::lstat((root / image.path).c_str(), &st) != 0) continue;  // a missing file is skipped by its readers
    if (!resolve_image_reference(root, image.path)) return fail(ErrorKind::Other, not_a_reference_text(image.path));
  }
  return {};
}

}  // namespace vexa::assistant
