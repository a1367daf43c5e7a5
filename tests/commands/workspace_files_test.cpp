// The workspace file commands against real folders: the path attacks, and the behaviours
// each command promises (order, caps, numbered names, protected names, links).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "commands/workspace_fixture.hpp"
#include "platform/window.hpp"
#include "util/base64.hpp"

namespace vexa::testing {
namespace workspace_files_test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// The marker planted in files beside the workspace. Finding it in a response, in the download
// target or among the workspace's own files means bytes crossed the boundary.
constexpr std::string_view kSecret = "TOP-SECRET-BYTES";

// Parent folders are made first because an ofstream does not create them. The temporary stream
// closes at the end of its statement, so the bytes are on disk when this returns.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Every entry below `dir` (links as links) with its content or link target.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(dir))) return out;
  // The iterator does not descend into linked folders by default, so a link out of the tree stays
  // one entry and a link loop cannot trap the walk.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = fs::relative(it->path(), dir).string();
    // The link test has to come first: is_regular_file follows links, and would record a link to a
    // file as that file's content.
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = slurp(it->path());
    else out[rel] = "<dir>";
  }
  return out;
}

// gtest builds a new fixture object for each test, so every test starts with its own app and
// workspace and leaves nothing for the next one.
class FilesTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared: id needs app, and root needs both.
  // Reordering them would use a member before it exists.
  WorkspaceApp app;
  std::string id = app.create();
  fs::path root = app.root_of(id);

  // Reports a failed call together with its request and response, then still parses the response.
  // EXPECT is used because gtest's ASSERT macros only work in functions that return void.
  json call_ok(const std::string& name, const json& body) {
    auto out = app.call(name, body.dump());
    EXPECT_TRUE(out.ok) << name << " " << body.dump() << " -> " << out.json;
    return json::parse(out.json);
  }
  std::string call_err(const std::string& name, const json& body) { return app.call_error(name, body.dump()); }
  // Adds the fixture's workspace id and wraps the members in "request". With req({}) the value
  // starts as null and becomes an object on the first keyed assignment. Commands that take their
  // fields at the top level build their own body instead.
  json req(json members) {
    members["workspaceId"] = id;
    return {{"request", members}};
  }
};

// ------------------------------------------------------------------ attacks

TEST_F(FilesTest, NoCommandReadsOrWritesOutsideTheWorkspace) {
  fs::path outside = app.dir() / "outside";
  write(outside / "secret.txt", kSecret);
  write(outside / "sub" / "deep.txt", kSecret);
  // The download destination is itself outside the workspace, so it lies apart from the
  // snapshotted folder and is checked on its own.
  fs::path dl = app.dir() / "downloads" / "saved.txt";
  fs::create_directories(dl.parent_path());
  // The base64 read returns encoded bytes, where a search for the plain marker would find nothing,
  // so the encoded form is searched for as well.
  std::string b64 = base64_encode(kSecret);
  // Links inside the workspace pointing out, made afresh before each attack.
  auto arm = [&] {
    for (auto [name, target] : {std::pair{"out", outside}, {"secret_link", outside / "secret.txt"}}) {
      // create_symlink throws if the name is taken, and remove does nothing if it is already gone.
      // Removing a link leaves its target alone.
      fs::remove(root / name);
      fs::create_symlink(target, root / name);
    }
    write(root / "inside.txt", "mine");
    fs::create_directories(root / "dest");
  };
  arm();
  // Taken once, before the first call, so damage done by any command stays visible in every later
  // comparison.
  const auto before = tree_of(outside);
  // The forms covered are parent steps, absolute paths, links to a folder and to a file, a detour
  // through a real folder, a file that does not exist yet behind a link, and a line break after a
  // valid name. That last one would look like inside.txt to code that stopped at the first line.
  const std::vector<std::string> attacks = {"../outside/secret.txt",
                                            "../../outside",
                                            (outside / "secret.txt").string(),
                                            outside.string(),
                                            "out/secret.txt",
                                            "out",
                                            "secret_link",
                                            "out/sub",
                                            "dest/../../outside/sub",
                                            "out/new.txt",
                                            "inside.txt\n/../../outside/secret.txt"};
  // Pairs a command with a builder that puts the path under test into one field of an otherwise
  // valid request.
  struct Use {
    std::string command;
    std::function<json(const std::string&)> body;
  };
  // The move command appears twice, once with the path as the source and once as the destination
  // folder, since each side needs its own check.
  const std::vector<Use> uses = {
      {"workspace_list_dir", [&](auto& p) { return req({{"path", p}}); }},
      {"workspace_read_file", [&](auto& p) { return req({{"path", p}}); }},
      {"workspace_read_file_base64", [&](auto& p) { return req({{"path", p}}); }},
      {"workspace_write_file", [&](auto& p) { return req({{"path", p}, {"content", "pwned"}}); }},
      {"workspace_delete_path", [&](auto& p) { return req({{"path", p}}); }},
      {"workspace_move_path", [&](auto& p) { return req({{"path", p}, {"destDirPath", "dest"}}); }},
      {"workspace_move_path", [&](auto& p) { return req({{"path", "inside.txt"}, {"destDirPath", p}}); }},
      {"workspace_copy_path",
       [&](auto& p) { return json{{"request", {{"sourceWorkspaceId", id}, {"destWorkspaceId", id}, {"path", p}}}}; }},
      {"workspace_download_file", [&](auto& p) { return req({{"path", p}, {"destination", dl.string()}}); }},
      {"workspace_import_files",
       [&](auto& p) {
         // The source is an ordinary file, so the destination path is the only thing that can be
         // refused here.
         return json{{"workspaceId", id}, {"sourcePaths", {(root / "inside.txt").string()}}, {"destRelPath", p}};
       }},
      {"open_workspace_path", [&](auto& p) { return json{{"workspaceId", id}, {"relPath", p}, {"target", "bogus"}}; }},
  };
  for (const auto& use : uses) {
    for (const auto& attack : attacks) {
      // Eleven uses times eleven paths give 121 calls. An earlier call may rightly have deleted a
      // link, and without rebuilding, the next path through it would test nothing.
      arm();
      fs::remove(dl);
      auto out = app.call(use.command, use.body(attack).dump());
      // The checks below do not stop the loop, so the trace is what tells which command and path a
      // failure belongs to.
      SCOPED_TRACE(use.command + " " + attack + " -> " + out.json);
      // Compares names, contents and link targets, so a new file, an overwrite and a deletion all
      // count as a change.
      EXPECT_EQ(tree_of(outside), before);
      EXPECT_EQ(out.json.find(kSecret), std::string::npos);
      EXPECT_EQ(out.json.find(b64), std::string::npos);
      if (fs::exists(dl)) EXPECT_EQ(slurp(dl).find(kSecret), std::string::npos);
      // Nothing of the outside was brought in either.
      for (const auto& [rel, content] : tree_of(root))
        if (rel.rfind("out", 0) != 0 && rel != "secret_link")
          EXPECT_EQ(content.find(kSecret), std::string::npos) << rel;
      // Reading, writing and moving through an escaping path are refused outright; an
      // unknown open target is refused only after the path passed.
      if (use.command != "workspace_delete_path" && use.command != "open_workspace_path") EXPECT_FALSE(out.ok);
      if (use.command == "open_workspace_path") EXPECT_EQ(out.json.find("Unknown open target"), std::string::npos);
    }
  }
  // A search never walks through a link out.
  arm();
  // The name secret_link contains the query too, so an empty result also shows that links
  // themselves are not reported as hits.
  EXPECT_EQ(call_ok("workspace_search_artifacts", req({{"query", "secret"}})), json::array());
}

TEST_F(FilesTest, ALinkedStateFolderIsNeverWrittenThrough) {
  fs::path elsewhere = app.dir() / "elsewhere";
  fs::create_directories(elsewhere);
  // The link must lead to a complete copy of the state folder, so that following it would find
  // real files to change. The copy has to be made before the original is removed.
  fs::copy(root / ".vexa", elsewhere / "state", fs::copy_options::recursive);
  fs::remove_all(root / ".vexa");
  fs::create_symlink(elsewhere / "state", root / ".vexa");
  auto before = tree_of(elsewhere);
  // One body carries both path and query to suit all three commands. Their answers are ignored
  // here; what counts is the untouched folder checked below.
  for (std::string command : {"workspace_list_dir", "workspace_read_file", "workspace_search_artifacts"})
    app.call(command, req({{"path", "x"}, {"query", "x"}}).dump());
  app.call("workspace_delete_path", req({{"path", ".vexa/config.json"}}).dump());
  app.call("workspace_move_path", req({{"path", ".vexa"}, {"destDirPath", ""}}).dump());
  EXPECT_EQ(tree_of(elsewhere), before);
  // The workspace is refused as a whole while its state folder leads elsewhere.
  EXPECT_NE(
      call_err("workspace_delete_path", req({{"path", ".vexa"}})).find(".vexa folder must not be a symbolic link"),
      std::string::npos);
}

// A link inside the workspace that leads into its own state folder: the state folder's
// protection holds on the real location too.
TEST_F(FilesTest, TheStateFolderStaysProtectedThroughALinkToIt) {
  // The link targets are relative, so they resolve against the folder holding the link, which is
  // the workspace root.
  fs::create_directory_symlink(".vexa", root / "alias");
  fs::create_directory_symlink(".vexa/memory", root / "notes");
  write(root / "doc.txt", "d");
  std::string other = app.create();
  // The configuration and the folders; the database files change under their own use.
  auto state = [&] {
    auto t = tree_of(root / ".vexa");
    // The prefix also covers the files SQLite keeps beside a database, such as data.sqlite-wal.
    std::erase_if(t, [](auto& e) { return e.first.starts_with("data.sqlite"); });
    return t;
  };
  auto before = state();
  // Guards the comparisons below: two empty snapshots would be equal and prove nothing.
  ASSERT_TRUE(before.contains("config.json"));
  // Each expected error repeats the path as the caller wrote it, not the location it resolves to.
  // A protected source gets the "copy" wording from the move command as well.
  struct Case {
    std::string command;
    json request;
    std::string error;
  } cases[] = {
      {"workspace_delete_path",
       {{"path", "alias/config.json"}},
       "Refusing to delete a protected path: alias/config.json"},
      {"workspace_delete_path", {{"path", "notes/journal"}}, "Refusing to delete a protected path: notes/journal"},
      {"workspace_move_path",
       {{"path", "alias/config.json"}, {"destDirPath", ""}},
       "Refusing to copy a protected path: alias/config.json"},
      {"workspace_move_path",
       {{"path", "doc.txt"}, {"destDirPath", "notes/journal"}},
       "Refusing to move into a protected path: notes/journal"},
      {"workspace_move_path",
       {{"path", "doc.txt"}, {"destDirPath", "alias/memory"}},
       "Refusing to move into a protected path: alias/memory"},
      {"workspace_copy_path",
       {{"sourceWorkspaceId", id}, {"destWorkspaceId", other}, {"path", "alias/config.json"}},
       "Refusing to copy a protected path: alias/config.json"},
  };
  for (auto& c : cases) {
    json request = c.request;
    // The copy request names its two workspaces itself; the other requests still need the
    // workspace id.
    if (!request.contains("sourceWorkspaceId")) request["workspaceId"] = id;
    EXPECT_EQ(call_err(c.command, {{"request", request}}), c.error) << c.command << " " << c.request;
  }
  EXPECT_EQ(state(), before);
  // The file was the source of two refused moves, so it must still be in place with its content.
  EXPECT_EQ(slurp(root / "doc.txt"), "d");
  // The links themselves are the user's: they can go.
  call_ok("workspace_delete_path", req({{"path", "alias"}}));
  // symlink_status asks about the link itself and not about the folder it points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "alias")));
  EXPECT_EQ(state(), before);
}

TEST_F(FilesTest, NamesWithLineBreaksStayOneName) {
  EXPECT_EQ(call_ok("workspace_write_file", req({{"path", "two\nlines.txt"}, {"content", "x"}})), "two\nlines.txt");
  EXPECT_EQ(slurp(root / "two\nlines.txt"), "x");
  auto listed = call_ok("workspace_list_dir", req({}));
  // The state folder lies in the same root, so a count of one shows both that it is not listed and
  // that the line break did not split the name in two.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["path"], "two\nlines.txt");
}

// ------------------------------------------------------------------ listing and reading

TEST_F(FilesTest, ListingOrdersSkipsAndCounts) {
  for (auto d : {"b", "A", "node_modules", ".git", "big"}) fs::create_directories(root / d);
  write(root / "a.txt", "1");
  write(root / "B.md", "22");
  // Both links lead to places inside the workspace, and still neither appears in the expected
  // listing.
  fs::create_directory_symlink(root / "A", root / "docs");
  fs::create_symlink(root / "a.txt", root / "alias.txt");
  // 1500 files exceed the limit on childCount, which stops at 1000, while listing the folder
  // itself returns all 1500.
  for (int i = 0; i < 1500; ++i) write(root / "big" / (std::to_string(i) + ".txt"), "");
  // Folder A holds nothing but skipped folders, so its childCount is expected to be 0 and not 2.
  fs::create_directories(root / "A" / "node_modules");
  fs::create_directories(root / "A" / ".git");
  auto listed = call_ok("workspace_list_dir", req({}));
  std::vector<std::string> names;
  for (auto& e : listed) names.push_back(e["name"]);
  // Folders come before files, and case is ignored within each group. Plain byte order would put
  // B.md ahead of a.txt.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "big", "a.txt", "B.md"}));
  EXPECT_EQ(listed[0]["childCount"], 0);
  EXPECT_EQ(listed[2]["childCount"], 1000);
  EXPECT_EQ(listed[4]["size"], 2);
  EXPECT_EQ(listed[4]["viewer"], "markdown");
  EXPECT_EQ(call_ok("workspace_list_dir", req({{"path", "big"}})).size(), 1500u);
  EXPECT_EQ(call_err("workspace_list_dir", req({{"path", "a.txt"}})), "Not a directory: a.txt");
  // No folder named notes exists here. The path is still reduced step by step to the parent of the
  // root, and the error shows that resolved path.
  EXPECT_EQ(call_err("workspace_list_dir", req({{"path", "notes/../.."}})),
            "Path " + root.parent_path().string() + " is outside the workspace root");
}

TEST_F(FilesTest, TextReadsAreCappedOnACharacterAndRefuseOtherBytes) {
  write(root / "long.txt", std::string(300000, 'a'));
  auto long_read = call_ok("workspace_read_file", req({{"path", "long.txt"}}));
  EXPECT_EQ(long_read["content"].get<std::string>().size(), 200000u);
  EXPECT_EQ(long_read["truncated"], true);
  // "é" is two bytes; its first byte is the 200000th.
  write(root / "cut.txt", std::string(199999, 'a') + "é" + "tail");
  auto cut = call_ok("workspace_read_file", req({{"path", "cut.txt"}}));
  // A cut at 200000 bytes would keep half of the two-byte character, so the text ends one byte
  // earlier, at 199999.
  EXPECT_EQ(cut["content"].get<std::string>(), std::string(199999, 'a'));
  EXPECT_EQ(cut["viewer"], "text");
  EXPECT_EQ(cut["truncated"], true);
  // A file of exactly the cap is whole: no mark.
  write(root / "exact.txt", std::string(200000, 'a'));
  EXPECT_FALSE(call_ok("workspace_read_file", req({{"path", "exact.txt"}})).contains("truncated"));
  // The bytes 0xff and 0xfe never occur in valid UTF-8.
  write(root / "bin.dat", "\xff\xfe");
  EXPECT_EQ(call_err("workspace_read_file", req({{"path", "bin.dat"}})),
            (root / "bin.dat").string() + " does not contain UTF-8 text");
  // A missing file, a folder and a path leading outside all get the same message, so the answer
  // does not reveal whether something exists outside.
  for (std::string p : {"missing.txt", ".", "../secret.txt"})
    EXPECT_EQ(call_err("workspace_read_file", req({{"path", p}})), "File not found: " + p);
  ::mkfifo((root / "pipe.txt").c_str(), 0600);  // a pipe must not hang the reader
  // Nothing writes to this pipe, and an ordinary blocking open for reading waits for a writer, so
  // the call returning at all is half of the check.
  EXPECT_FALSE(app.call("workspace_read_file", req({{"path", "pipe.txt"}}).dump()).ok);
}

TEST_F(FilesTest, BinaryReadsInlineUpToTheirCap) {
  // The extension is in upper case and must still be recognised.
  write(root / "logo.PNG", "\x89PNG");
  auto r = call_ok("workspace_read_file_base64", req({{"path", "logo.PNG"}}));
  EXPECT_EQ(r["mime"], "image/png");
  EXPECT_EQ(r["base64"], base64_encode("\x89PNG"));
  // The cap is inclusive: 10,000,000 bytes are returned, and one byte more is refused at the end
  // of this test.
  write(root / "exact.bin", std::string(10'000'000, 'x'));
  EXPECT_EQ(call_ok("workspace_read_file_base64", req({{"path", "exact.bin"}}))["mime"], "application/octet-stream");
  // A name that is only an extension has none.
  for (auto [name, mime] : {std::pair<std::string, std::string>{".json", "application/octet-stream"},
                            {".env", "application/octet-stream"},
                            {"a.json", "application/json"},
                            {"x..json", "application/json"}}) {
    // The content is the same for all four names, so only the name can decide the type. For
    // x..json the last dot counts, which leaves "x." as the stem and .json as the extension.
    write(root / name, "{}");
    EXPECT_EQ(call_ok("workspace_read_file_base64", req({{"path", name}}))["mime"], mime) << name;
  }
  write(root / "big.bin", std::string(10'000'001, 'x'));
  EXPECT_EQ(call_err("workspace_read_file_base64", req({{"path", "big.bin"}})),
            (root / "big.bin").string() + " is too large to inline (10000001 bytes)");
}

TEST_F(FilesTest, SearchMatchesPathsAndSkipsProtectedFolders) {
  write(root / "docs" / "readme.md", "");
  write(root / "Readme.txt", "");
  // This folder and __pycache__ both hold names that match the query, so their absence from the
  // result comes from the skipped folders and not from the matching.
  write(root / "target" / "README", "");
  write(root / "__pycache__" / "readme.pyc", "");
  // The query is trimmed and its case ignored, so the padded README still finds readme.md.
  auto found = call_ok("workspace_search_artifacts", req({{"query", "  README "}}));
  // A set is used because this test makes no promise about the order of hits.
  std::set<std::string> paths;
  for (auto& a : found) paths.insert(a["path"]);
  EXPECT_EQ(paths, (std::set<std::string>{"docs/readme.md", "Readme.txt"}));
  // Case is folded beyond ASCII, in both the query and the names.
  write(root / "Résumé.txt", "");
  write(root / "ΣΟΦΙΑ" / "notes.md", "");
  // The query ending in a slash can only match the relative path, not a bare file name.
  for (auto [query, match] : {std::pair<std::string, std::string>{"RÉSUMÉ", "Résumé.txt"},
                              {"résumé", "Résumé.txt"},
                              {"σοφια/", "ΣΟΦΙΑ/notes.md"}}) {
    auto hits = call_ok("workspace_search_artifacts", req({{"query", query}}));
    // Stops the test here because the next line reads the first hit, which must exist.
    ASSERT_EQ(hits.size(), 1u) << query;
    EXPECT_EQ(hits[0]["path"], match) << query;
  }
  // A blank query returns nothing, although an empty string would be contained in every path.
  EXPECT_EQ(call_ok("workspace_search_artifacts", req({{"query", "  "}})), json::array());
  // 1100 matching files against a cap of 1000 hits.
  for (int i = 0; i < 1100; ++i) write(root / "many" / ("f" + std::to_string(i)), "");
  EXPECT_EQ(call_ok("workspace_search_artifacts", req({{"query", "many/"}})).size(), 1000u);
}

// ------------------------------------------------------------------ changing files

TEST_F(FilesTest, WriteCreatesFoldersAndReplaces) {
  EXPECT_EQ(call_ok("workspace_write_file", req({{"path", "notes/2024/plan.md"}, {"content", "one"}})),
            "notes/2024/plan.md");
  // The second text is shorter on purpose: overwriting "one" without truncating would leave "2ne".
  call_ok("workspace_write_file", req({{"path", "notes/2024/plan.md"}, {"content", "2"}}));
  EXPECT_EQ(slurp(root / "notes/2024/plan.md"), "2");
  EXPECT_EQ(call_err("workspace_write_file", req({{"path", "../x.txt"}, {"content", ""}})),
            "Path " + (root.parent_path() / "x.txt").string() + " is outside the workspace root");
  // An empty path resolves to the root, which is a folder and cannot be written as a file.
  EXPECT_TRUE(call_err("workspace_write_file", req({{"path", ""}, {"content", ""}}))
                  .starts_with("Failed to write " + root.string()));
}

// The page's save refuses the protected names as delete does, also through links inside
// the workspace: a bad save cannot break the workspace's configuration.
TEST_F(FilesTest, WriteRefusesProtectedNamesByPathAndByWhereLinksLead) {
  // One link leads to the state folder and the other straight to a file in it, so the check must
  // cover links in the middle of a path as well as at its end.
  fs::create_directory_symlink(".vexa", root / "alias");
  fs::create_symlink(".vexa/config.json", root / "cfg.json");
  std::string config = slurp(root / ".vexa" / "config.json");
  for (std::string path : {".vexa/config.json", "./.vexa/config.json", "alias/config.json", "cfg.json",
                           ".vexa/memory/x.md", "node_modules/x.js", ".git/config"})
    EXPECT_EQ(call_err("workspace_write_file", req({{"path", path}, {"content", "{}"}})),
              "Refusing to write a protected path: " + path);
  EXPECT_EQ(slurp(root / ".vexa" / "config.json"), config);
  // Writing normally creates missing folders, so the refusal has to come before that step or an
  // empty protected folder would be left behind.
  EXPECT_FALSE(fs::exists(root / "node_modules"));
  EXPECT_FALSE(fs::exists(root / ".git"));
  // Protected names further down are ordinary folders.
  EXPECT_EQ(call_ok("workspace_write_file", req({{"path", "src/build/out.txt"}, {"content", "o"}})),
            "src/build/out.txt");
}

TEST_F(FilesTest, DeleteRules) {
  // A blank path and docs/.. get the message about the root, while "." gets the one about
  // protected paths.
  struct Case {
    std::string path, error;
  } cases[] = {
      {"  ", "Cannot delete the workspace root."},
      {"docs/..", "Cannot delete the workspace root."},
      {"node_modules/cache", "Refusing to delete a protected path: node_modules/cache"},
      {"../other", "Refusing to delete a protected path: ../other"},
      {".", "Refusing to delete a protected path: ."},
      {"/etc", "Refusing to delete a protected path: /etc"},
  };
  fs::create_directories(root / "docs");
  for (const auto& c : cases) EXPECT_EQ(call_err("workspace_delete_path", req({{"path", c.path}})), c.error) << c.path;
  // node_modules is protected at the top of the workspace only; below src it is deleted like any
  // other folder.
  fs::create_directories(root / "src" / "node_modules" / "x");
  EXPECT_EQ(call_ok("workspace_delete_path", req({{"path", "src/node_modules"}})), nullptr);
  EXPECT_FALSE(fs::exists(root / "src" / "node_modules"));
  write(root / "keep.txt", "k");
  fs::create_symlink(root / "keep.txt", root / "link.txt");
  fs::create_directories(root / "tree");
  // Deleting the tree must remove this link as an entry and not go through it into docs.
  fs::create_directory_symlink(root / "docs", root / "tree" / "to_docs");
  call_ok("workspace_delete_path", req({{"path", "link.txt"}}));
  call_ok("workspace_delete_path", req({{"path", "tree"}}));
  EXPECT_EQ(slurp(root / "keep.txt"), "k");
  EXPECT_TRUE(fs::is_directory(root / "docs"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "tree")));
}

TEST_F(FilesTest, MoveTakesTheFirstFreeNameAndNeverIntoItself) {
  // The archive already holds a.txt and a (1).txt, so the moved file becomes a (2).txt and neither
  // older file is replaced.
  write(root / "a.txt", "A");
  write(root / "archive" / "a.txt", "old");
  write(root / "archive" / "a (1).txt", "older");
  EXPECT_EQ(call_ok("workspace_move_path", req({{"path", "a.txt"}, {"destDirPath", "archive"}})), "archive/a (2).txt");
  EXPECT_EQ(slurp(root / "archive" / "a.txt"), "old");
  // Moving a file into the folder it is already in keeps its name; it must not count as a clash
  // with itself.
  EXPECT_EQ(call_ok("workspace_move_path", req({{"path", "archive/a.txt"}, {"destDirPath", "archive"}})),
            "archive/a.txt");
  // An empty destination means the workspace root, where a.txt is free again after the first move.
  EXPECT_EQ(call_ok("workspace_move_path", req({{"path", "archive/a.txt"}, {"destDirPath", ""}})), "a.txt");
  fs::create_directories(root / "docs" / "old");
  for (std::string dest : {"docs", "docs/old"})
    EXPECT_EQ(call_err("workspace_move_path", req({{"path", "docs"}, {"destDirPath", dest}})),
              "Cannot move a folder into itself or one of its subfolders.");
  EXPECT_EQ(call_err("workspace_move_path", req({{"path", "a.txt"}, {"destDirPath", ".git/hooks"}})),
            "Refusing to move into a protected path: .git/hooks");
  EXPECT_EQ(call_err("workspace_move_path", req({{"path", "a.txt"}, {"destDirPath", "archive/a (1).txt"}})),
            "Destination is not a folder: archive/a (1).txt");
}

TEST_F(FilesTest, CopyNumbersNamesAndLeavesOutLinksAndProtectedFolders) {
  std::string other = app.create();
  fs::path dest = app.root_of(other);
  auto copy = [&](const std::string& path) {
    return call_ok("workspace_copy_path",
                   {{"request", {{"sourceWorkspaceId", id}, {"destWorkspaceId", other}, {"path", path}}}});
  };
  // The number goes before the last extension, so archive.tar.gz becomes archive.tar (1).gz. A
  // name such as .env has no extension and gets the number at its end.
  for (auto [name, taken] :
       {std::pair{"report.pdf", "report (1).pdf"}, {"archive.tar.gz", "archive.tar (1).gz"}, {".env", ".env (1)"}}) {
    write(root / name, "new");
    write(dest / name, "old");
    EXPECT_EQ(copy(name), taken);
    EXPECT_EQ(slurp(dest / name), "old");
  }
  write(root / "src" / "lib" / "a.c", "c");
  // The protected folder is left out at any depth of a copy, while its parent still arrives as an
  // empty folder.
  write(root / "src" / "lib" / "deep" / "node_modules" / "m.js", "");
  // The protected names apply to folders here, so a plain file called target is copied.
  write(root / "src" / "lib" / "target", "a file named like a protected folder");
  fs::create_symlink(root / "report.pdf", root / "src" / "lib" / "link");
  EXPECT_EQ(copy("src/lib"), "lib");
  EXPECT_EQ(tree_of(dest / "lib"),
            (std::map<std::string, std::string>{
                {"a.c", "c"}, {"deep", "<dir>"}, {"target", "a file named like a protected folder"}}));
  EXPECT_EQ(copy("src/lib"), "lib (1)");
  // A link met inside a copied folder is left out silently, but naming one directly is an error.
  EXPECT_EQ(
      app.call_error(
          "workspace_copy_path",
          json{{"request", {{"sourceWorkspaceId", id}, {"destWorkspaceId", other}, {"path", "src/lib/link"}}}}.dump()),
      "Refusing to copy a symlink: src/lib/link");
}

TEST_F(FilesTest, DownloadReplacesAndImportNumbers) {
  write(root / "notes.txt", "fresh");
  fs::path saved = app.dir() / "saved.txt";
  // The old content is longer than the new, so a download that did not truncate would leave its
  // tail behind.
  write(saved, "stale and longer");
  EXPECT_EQ(call_ok("workspace_download_file", req({{"path", "notes.txt"}, {"destination", saved.string()}})),
            saved.string());
  EXPECT_EQ(slurp(saved), "fresh");
  fs::create_directories(root / "folder");
  for (std::string p : {"folder", "missing", "../notes.txt"})
    EXPECT_EQ(call_err("workspace_download_file", req({{"path", p}, {"destination", saved.string()}})),
              "File not found: " + p);

  write(app.dir() / "a" / "photo.png", "1");
  write(app.dir() / "b" / "photo.png", "2");
  // No destRelPath is given, so the files land in the workspace root. Their equal names force the
  // second one to be numbered.
  json body = {{"workspaceId", id},
               {"sourcePaths", {(app.dir() / "a/photo.png").string(), (app.dir() / "b/photo.png").string()}}};
  EXPECT_EQ(call_ok("workspace_import_files", body), json({"photo.png", "photo (1).png"}));
  EXPECT_EQ(slurp(root / "photo (1).png"), "2");
  body["sourcePaths"] = {(app.dir() / "a/photo.png").string(), (app.dir() / "a").string()};
  EXPECT_EQ(call_err("workspace_import_files", body), "`" + (app.dir() / "a").string() + "` is not a regular file.");
  // Sources are imported in order and earlier ones are not rolled back: the photo is already
  // stored as photo (2).png when the folder after it is refused.
  EXPECT_TRUE(fs::exists(root / "photo (2).png"));
}

// ------------------------------------------------------------------ images

TEST_F(FilesTest, StoredImagesDecodeStrictly) {
  // Whitespace around the data and the media type is trimmed, and IMAGE/JPG is normalised to
  // image/jpeg. The bytes are a GIF header, which shows that the declared type decides and not the
  // content.
  auto part = call_ok("workspace_store_image", req({{"dataBase64", "\n " + base64_encode("GIF89a") + " \n"},
                                                    {"mediaType", " IMAGE/JPG "},
                                                    {"filename", "a b.jpg"}}));
  EXPECT_EQ(part["type"], "image");
  EXPECT_EQ(part["media_type"], "image/jpeg");
  EXPECT_EQ(part["filename"], "a b.jpg");
  // Images are stored inside the state folder, where the ordinary write command refuses to go.
  EXPECT_TRUE(part["path"].get<std::string>().starts_with(".vexa/images/"));
  EXPECT_TRUE(part["path"].get<std::string>().ends_with(".jpg"));
  // A data URL prefix is not stripped; its colon is no base64 character, so decoding fails.
  EXPECT_TRUE(
      call_err("workspace_store_image", req({{"dataBase64", "data:image/png;base64,AAAA"}, {"mediaType", "image/png"}}))
          .starts_with("Invalid base64 image data: "));
  // Empty input is valid base64 for no bytes, so it needs its own error.
  EXPECT_EQ(call_err("workspace_store_image", req({{"dataBase64", ""}, {"mediaType", "image/png"}})),
            "Image data is empty");
}

TEST_F(FilesTest, PickedImagesGoThroughTheDialog) {
  EXPECT_EQ(call_err("workspace_pick_and_store_image", {{"workspaceId", id}}),
            "File dialogs need the application window (VEXA runs headless).");
  std::optional<std::string> answer;
  std::vector<platform::DialogFilter> seen;
  platform::set_dialog_stand_in(
      {[&](const platform::OpenDialogOptions& o) -> Result<std::optional<std::vector<std::string>>> {
         seen = o.filters;
         // An empty optional inside a successful result stands for a cancelled dialog, which the
         // command answers with null and not with an error.
         if (!answer) return std::optional<std::vector<std::string>>{};
         return std::optional{std::vector{*answer}};
       },
       nullptr});
  EXPECT_EQ(call_ok("workspace_pick_and_store_image", {{"workspaceId", id}}), nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "Images");
  write(app.dir() / "photo.JPEG", "\xff\xd8\xff");
  answer = (app.dir() / "photo.JPEG").string();
  auto part = call_ok("workspace_pick_and_store_image", {{"workspaceId", id}});
  // The type follows from the extension with case ignored, and the stored copy ends in .jpg
  // although the picked file ended in .JPEG.
  EXPECT_EQ(part["media_type"], "image/jpeg");
  EXPECT_EQ(part["filename"], "photo.JPEG");
  EXPECT_TRUE(part["path"].get<std::string>().ends_with(".jpg"));
  write(app.dir() / "notes.txt", "x");
  answer = (app.dir() / "notes.txt").string();
  EXPECT_EQ(call_err("workspace_pick_and_store_image", {{"workspaceId", id}}),
            "Unsupported image type. Use PNG, JPEG, GIF, or WebP.");
  platform::set_dialog_stand_in({});
}

}  // namespace
}  // namespace workspace_files_test
}  // namespace vexa::testing
