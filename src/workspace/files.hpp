#pragma once
// The file work of a workspace below its root folder: listing, reading (text or base64),
// searching, writing, deleting, moving, copying, downloading and importing files, storing
// images, and removing a workspace's whole folder. Every path is confined to the root
// (workspace/paths.hpp) and every entry is reached through descriptors that never follow a
// link out of it. Each function takes the root as the caller resolved it and fails with
// the text the page shows.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records/message.hpp"
#include "util/result.hpp"
#include "workspace/records.hpp"

namespace vexa::workspace {

inline constexpr std::size_t kTextReadCap = 200'000;
inline constexpr std::size_t kInlineBinaryCap = 10'000'000;
inline constexpr std::size_t kSearchResultCap = 1000;
inline constexpr std::int64_t kChildCountCap = 1000;

// "text/javascript", "image/png", …; "application/octet-stream" when unknown.
std::string mime_type_for_path(const std::filesystem::path& path);

// The folder `rel` (blank: the root): folders first, links and protected folders left out,
// each folder with the count of its children up to 1000.
Result<std::vector<WorkspaceDirEntry>> list_workspace_dir(const std::filesystem::path& root, std::string_view rel);
// UTF-8 text up to 200,000 bytes, cut on a character.
Result<FileTextContent> read_workspace_text(const std::filesystem::path& root, const std::string& rel);
// Up to 10,000,000 bytes, base64.
Result<FileBase64Content> read_workspace_base64(const std::filesystem::path& root, const std::string& rel);
// Files whose relative path holds `query` ignoring case, newest first, up to 1000.
std::vector<WorkspaceArtifact> search_workspace_artifacts(const std::filesystem::path& root, std::string_view query);
// Creates or replaces the file, its folders made as needed; protected names refused.
Status write_workspace_file(const std::filesystem::path& root, std::string_view rel, std::string_view content);
Status delete_workspace_path(const std::filesystem::path& root, std::string_view rel);
// Answers the new path relative to the real root.
Result<std::string> move_workspace_path(const std::filesystem::path& root, std::string_view rel,
                                        std::string_view dest_dir);
// Copies `rel` of `from` into the root of `to`; answers the name it took.
Result<std::string> copy_workspace_path(const std::filesystem::path& from, std::string_view rel,
                                        const std::filesystem::path& to);
// Saves the file to `destination`, anywhere on the disk, replacing what is there.
Status download_workspace_file(const std::filesystem::path& root, std::string_view rel, const std::string& destination);
// Copies files from anywhere on the disk into the folder `dest_rel` (blank: the root)
// under free numbered names; answers the names taken.
Result<std::vector<std::string>> import_workspace_files(const std::filesystem::path& root,
                                                        const std::vector<std::string>& sources,
                                                        const std::optional<std::string>& dest_rel);
// Removes a workspace's folder and everything below it; a folder already gone is fine.
Status remove_workspace_folder(const std::filesystem::path& root);

// Stores base64 image bytes in the workspace's image store.
Result<assistant::records::ContentPart> store_workspace_image_data(const std::filesystem::path& root,
                                                                   std::string_view data_base64,
                                                                   std::string_view media_type,
                                                                   std::optional<std::string> filename);
// Stores the image file at `path` (absolute, PNG, JPEG, GIF or WebP) in the image store.
Result<assistant::records::ContentPart> store_workspace_image_file(const std::filesystem::path& root,
                                                                   const std::filesystem::path& path);

}  // namespace vexa::workspace
