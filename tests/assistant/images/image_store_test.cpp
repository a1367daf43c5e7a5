/*
 * Exercises the workspace image store on real temporary folders: writing an image, recognising a
 * reference to it, resolving that reference to a file, and checking message attachments. Storing
 * yields a path under .vexa/images, which the later steps take as input. Reference parsing and the
 * first attachment check look at the text alone, while resolving and the stored-attachment check
 * also take the workspace root and so notice links that lead out of the store.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "assistant/images/image_store.hpp"
#include "support/temp_dir.hpp"
#include "util/fs.hpp"

namespace vexa::assistant {
namespace image_store_test {
namespace {
namespace fs = std::filesystem;
namespace ar = records;
using vexa::testing::TempDir;

// A well-formed id for building references by hand, without storing an image first.
constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The rows also fix the order of the checks: the first has both no data and a bad type, and the
// empty data is what gets reported. The last shows that the message quotes the media type as
// given, spaces and capitals included.
TEST(WorkspaceImageStore, RefusesBeforeTouchingTheDisk) {
  TempDir dir;
  struct Case {
    std::size_t size;
    std::string media_type;
    std::string error;
  } cases[] = {
      {0, "image/svg+xml", "Image data is empty"},
      {10'000'001, "image/png", "Image is too large (10000001 bytes, max 10000000)"},
      {3, "image/svg+xml", "Unsupported image type: image/svg+xml"},
      {3, " Image/BMP ", "Unsupported image type:  Image/BMP "},
  };
  for (const auto& c : cases) {
    auto r = store_workspace_image(dir.path(), std::string(c.size, 'x'), c.media_type, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
  }
  // Checked after all the refusals, so none of them may have created even the parent folder.
  EXPECT_FALSE(fs::exists(dir / ".vexa"));
}

TEST(WorkspaceImageStore, StoresUnderAFreshNameOwnerOnly) {
  TempDir dir;
  // Exactly the maximum size is accepted; the refusal test uses one byte more.
  auto big = store_workspace_image(dir.path(), std::string(10'000'000, 'x'), "image/png", "shot.png");
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->filename, "shot.png");
  EXPECT_EQ(fs::file_size(dir / big->path), 10'000'000u);

  // The media type is trimmed and lowercased, and image/jpg is stored as image/jpeg with the
  // extension jpg.
  auto jpg = store_workspace_image(dir.path(), "jpeg bytes", "  image/JPG\t", std::nullopt);
  ASSERT_TRUE(jpg) << jpg.error();
  EXPECT_EQ(jpg->media_type, "image/jpeg");
  EXPECT_TRUE(std::regex_match(jpg->path, std::regex(R"(\.vexa/images/[0-9a-f-]{36}\.jpg)"))) << jpg->path;
  EXPECT_EQ(jpg->path, ".vexa/images/" + jpg->id + ".jpg");
  EXPECT_TRUE(parse_image_reference(jpg->path));
  EXPECT_EQ(read_file(dir / jpg->path).value(), "jpeg bytes");
  struct stat st;
  ASSERT_EQ(::stat((dir / jpg->path).c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner and nothing for group
  // or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(big->id, jpg->id);

  auto part = image_part_of(*jpg);
  EXPECT_EQ(part.path, jpg->path);
  EXPECT_FALSE(part.width);
}

// The store folder already exists as a link, so creating it can't be taken as success. The target
// must stay empty, which shows the refusal comes before a file is written.
TEST(WorkspaceImageStore, AStoreFolderLinkedOutOfTheWorkspaceIsNotWritten) {
  TempDir dir;
  fs::create_directories(dir / "ws/.vexa");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "ws/.vexa/images");
  auto r = store_workspace_image(dir / "ws", "x", "image/png", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Failed to create image store ")) << r.error();
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// The id may be upper case, unhyphenated, braced or prefixed with urn:uuid:, but the rest is
// strict: the exact .vexa/images/ prefix with forward slashes, no subfolder, and a lower-case
// known extension.
TEST(WorkspaceImageStore, ReferenceForms) {
  std::string u = kUuid;
  std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  struct Case {
    std::string ref;
    bool ok;
  } cases[] = {
      {".vexa/images/" + u + ".png", true},
      {".vexa/images/" + upper + ".jpeg", true},
      {".vexa/images/0f8fad5bd9cb469fa16570867728950e.webp", true},
      {".vexa/images/{" + u + "}.gif", true},
      {".vexa/images/urn:uuid:" + u + ".jpg", true},
      {"./.vexa/images/" + u + ".png", false},
      {".vexa/images/../images/" + u + ".png", false},
      {".vexa\\images\\" + u + ".png", false},
      {".vexa/images/" + u + ".PNG", false},
      {".vexa/images/" + u + ".bmp", false},
      {".vexa/images/not-a-uuid.png", false},
      {".vexa/images/sub/" + u + ".png", false},
      {".vexa/images/", false},
      {"/tmp/.vexa/images/" + u + ".png", false},
      {".vexa/other/" + u + ".png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_image_reference(c.ref), c.ok) << c.ref;
}

TEST(WorkspaceImageStore, ResolvesOnlyInsideTheStore) {
  TempDir dir;
  fs::path root = dir / "ws";
  fs::create_directories(root);
  std::string ref = std::string(".vexa/images/") + kUuid + ".png";
  EXPECT_FALSE(resolve_image_reference(root, ref));  // no store yet

  auto stored = store_workspace_image(root, "png", "image/png", std::nullopt);
  ASSERT_TRUE(stored);
  // The result is the canonical path, so the expectation still holds if the temporary folder
  // itself lies behind a link.
  EXPECT_EQ(resolve_image_reference(root, stored->path), fs::canonical(root / stored->path));
  EXPECT_FALSE(resolve_image_reference(root, ref));  // well formed, missing

  std::ofstream(dir / "secret.png") << "s";
  // The name that was merely missing above now exists and is well formed, so the link's target
  // outside the store is the only ground left for refusing it.
  fs::create_symlink(dir / "secret.png", root / ref);
  EXPECT_FALSE(resolve_image_reference(root, ref));
}

// Only the extension counts, in either case. A name such as .png is a leading-dot file name
// without an extension, so it has no type.
TEST(WorkspaceImageStore, MimeTypeByExtension) {
  struct Case {
    std::string path;
    std::optional<std::string> mime;
  } cases[] = {
      {"a/photo.JPEG", "image/jpeg"}, {"x.jpg", "image/jpeg"}, {"x.Png", "image/png"},  {"x.gif", "image/gif"},
      {"x.webp", "image/webp"},       {"x.tar", std::nullopt}, {"noext", std::nullopt}, {".png", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(image_mime_type(c.path), c.mime) << c.path;
}

TEST(WorkspaceImageAttachments, StoredImagesPassOthersAreRefusedWithTheSendText) {
  TempDir dir;
  fs::path root = dir / "ws";
  fs::create_directories(root);
  auto stored = store_workspace_image(root, "png", "image/png", "a.png");
  ASSERT_TRUE(stored);
  ar::ImagePart good = image_part_of(*stored);
  EXPECT_TRUE(check_image_attachments({good}));
  EXPECT_TRUE(check_stored_image_attachments(root, {good}));

  // Copies the accepted part and swaps its path, so a refusal can only come from the path.
  auto with_path = [&](std::string path) {
    ar::ImagePart p = good;
    p.path = std::move(path);
    return ar::ContentPart(p);
  };
  // The run of 26 spaces belongs to the expected message, which is compared in full below.
  std::string refusal = "assistant_send_message: image attachment path is not a workspace" + std::string(26, ' ') +
                        "image-store reference (expected .vexa/images/<uuid>.<ext>): ";
  for (std::string bad :
       {std::string("/etc/") + kUuid + ".png", std::string(".vexa/other/") + kUuid + ".png",
        ".vexa/images/../../" + std::string(kUuid) + ".png", ".vexa/images/../images/" + std::string(kUuid) + ".png"}) {
    // The good part goes first, so the check has to look past it, and the error must name the bad
    // path.
    auto st = check_image_attachments({good, with_path(bad)});
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text, refusal + bad);
  }
  // Both parts are unacceptable; the text part comes first and its kind is what gets reported.
  auto text = check_image_attachments({ar::TextPart{"hi"}, with_path("bad")});
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().text.starts_with("assistant_send_message only accepts image attachments, got: Text"))
      << text.error();

  // Well formed, but a link out of the store: refused once the workspace is known.
  std::ofstream(dir / "secret.png") << "s";
  std::string link = std::string(".vexa/images/") + kUuid + ".png";
  fs::create_symlink(dir / "secret.png", root / link);
  // The text of the reference is valid, so the check without a workspace root passes; the same
  // part fails once the root is given.
  EXPECT_TRUE(check_image_attachments({with_path(link)}));
  auto st = check_stored_image_attachments(root, {good, with_path(link)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, refusal + link);
}

}  // namespace
}  // namespace image_store_test
}  // namespace vexa::assistant
