// Skill discovery over real folders: ids, names, descriptions, skipped folders, failing
// sources and the order of the catalog.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "config/skills.hpp"
#include "support/temp_dir.hpp"

namespace vexa::config {
namespace skills_test {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Creates the parent folders first, since an ofstream does not make them, and writes in binary
// mode so that line ends and invalid bytes reach the disk as given.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

SkillSourceConfig local(std::string id, const fs::path& path, bool enabled = true) {
  SkillSourceConfig s;
  s.id = std::move(id);
  s.name = "Source " + s.id;
  s.enabled = enabled;
  s.source = LocalSkillSource{path.string()};
  return s;
}

TEST(SkillDiscovery, RecordsFromFolders) {
  TempDir d;
  // A skill at the top of the source takes the id suffix root and does not stop the walk into the
  // folders below it.
  write(d / "a/SKILL.md", "plain root text\n");
  // Quotes around front matter values are dropped, and a name found there wins over the heading.
  write(d / "a/docs/pdf/SKILL.md", "---\nname: \"Pdf Tools\"\ndescription: 'Reads PDFs'\n---\n# Ignored\n");
  // An empty name falls through to the first heading. For the description, the second heading and
  // the key line are passed over, and the 300 characters are cut to 240.
  write(d / "a/heading/SKILL.md", "---\nname:\n---\n# Title\n## Not this\nkey: value\n" + std::string(300, 'x') + "\n");
  write(d / "a/lower/skill.md", "not a skill");
  write(d / "a/.git/hooks/SKILL.md", "skipped");
  write(d / "a/node_modules/x/SKILL.md", "skipped");
  // Folder names to skip are matched by case: .git is passed over but .Git is walked, which needs
  // a file system that tells the two apart.
  write(d / "a/.Git/SKILL.md", "# Walked\n");
  write(d / "a/bom/SKILL.md", "\xEF\xBB\xBF---\nname: No\n---\n");
  AppConfig cfg;
  cfg.skill_sources = {local("s1", d / "a")};
  auto scan = scan_skill_sources(cfg);
  ASSERT_EQ(scan.diagnostics.size(), 1u);
  EXPECT_TRUE(scan.diagnostics[0].ok);
  // The five are root, docs/pdf, heading, .Git and bom.
  EXPECT_EQ(scan.diagnostics[0].skill_count, 5u);
  std::map<std::string, SkillRecord> by_id;
  for (const auto& s : scan.skills) by_id[s.id] = s;
  EXPECT_EQ(by_id.at("s1:root").name, "root");
  EXPECT_EQ(by_id.at("s1:root").source_path, "SKILL.md");
  EXPECT_EQ(by_id.at("s1:root").description, "plain root text");
  EXPECT_EQ(by_id.at("s1:docs/pdf").name, "Pdf Tools");
  EXPECT_EQ(by_id.at("s1:docs/pdf").description, "Reads PDFs");
  EXPECT_EQ(by_id.at("s1:docs/pdf").source_path, "docs/pdf/SKILL.md");
  EXPECT_EQ(by_id.at("s1:heading").name, "Title");
  EXPECT_EQ(by_id.at("s1:heading").description, std::string(240, 'x'));
  EXPECT_EQ(by_id.at("s1:.Git").name, "Walked");
  EXPECT_EQ(by_id.at("s1:bom").name, "bom") << "a byte-order mark hides the front matter";
  EXPECT_EQ(by_id.count("s1:lower"), 0u);
}

TEST(SkillDiscovery, DiagnosticsPerSourceAndOrder) {
  TempDir d;
  write(d / "good/beta/SKILL.md", "# beta\n");
  write(d / "good/alpha/SKILL.md", "# Alpha\n");
  write(d / "bad/one/SKILL.md", "# One\n");
  // One unreadable skill fails its whole source, so bad/one is dropped as well and the count is 0.
  write(d / "bad/two/SKILL.md", "\xFF\xFE not utf-8");
  write(d / "file", "x");
  write(d / "other/alpha/SKILL.md", "# Alpha\n");
  AppConfig cfg;
  SkillSourceConfig nopath;
  nopath.id = "g";
  nopath.source = GitSkillSource{"file:///x", std::nullopt, std::nullopt};
  // The disabled source points at the good folder, so ignoring its flag would add extra skills to
  // the list. Diagnostics come back in this order, which the indexes below rely on.
  cfg.skill_sources = {local("good", d / "good"),    local("bad", d / "bad"),   local("off", d / "good", false),
                       local("gone", d / "missing"), local("file", d / "file"), nopath,
                       local("other", d / "other")};
  auto scan = scan_skill_sources(cfg);
  ASSERT_EQ(scan.diagnostics.size(), 7u);
  EXPECT_EQ(scan.diagnostics[1].ok, false);
  // Searching backwards from position 0 makes this a prefix check; the reason after the colon is
  // left open.
  EXPECT_EQ(scan.diagnostics[1].message->rfind("Failed to read " + (d / "bad/two/SKILL.md").string() + ": ", 0), 0u);
  EXPECT_EQ(scan.diagnostics[1].skill_count, 0u);
  EXPECT_TRUE(scan.diagnostics[2].ok);
  EXPECT_EQ(scan.diagnostics[2].message, "Source is disabled.");
  EXPECT_EQ(scan.diagnostics[3].message, "Source path does not exist: " + (d / "missing").string());
  EXPECT_EQ(
      scan.diagnostics[4].message->rfind("Failed to read skill source directory " + (d / "file").string() + ": ", 0),
      0u);
  EXPECT_EQ(scan.diagnostics[5].message, "Source has no local path yet. Refresh or re-add it.");
  std::vector<std::string> ids;
  for (const auto& s : scan.skills) ids.push_back(s.id);
  // Alpha before beta (case folded), equal names by id; the failing source adds nothing.
  EXPECT_EQ(ids, (std::vector<std::string>{"good:alpha", "other:alpha", "good:beta"}));
}

// Entries named SKILL.md that are no file cannot be read as a skill: they are passed over
// and the rest of the source is listed.
TEST(SkillDiscovery, EntriesThatAreNoFileAreSkipped) {
  TempDir d;
  write(d / "src/a/SKILL.md", "# A\n");
  write(d / "src/z/SKILL.md", "# Z\n");
  fs::create_directories(d / "src/sock");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string at = (d / "src/sock/SKILL.md").string();
  // sun_path is a fixed array, and the strict comparison leaves room for the closing null byte
  // that the zeroed addr already holds.
  ASSERT_LT(at.size(), sizeof(addr.sun_path));
  std::copy(at.begin(), at.end(), addr.sun_path);
  // Binding is what creates the SKILL.md entry on disk.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  AppConfig cfg;
  cfg.skill_sources = {local("s", d / "src")};
  auto names = [&] {
    auto scan = scan_skill_sources(cfg);
    EXPECT_TRUE(scan.diagnostics[0].ok) << scan.diagnostics[0].message.value_or("");
    std::vector<std::string> out;
    for (const auto& s : scan.skills) out.push_back(s.name);
    return out;
  };
  ASSERT_EQ(names(), (std::vector<std::string>{"A", "Z"}));
  ::close(sock);
  // A pipe would block its reader until someone writes.
  fs::create_directories(d / "src/pipe");
  ASSERT_EQ(::mkfifo((d / "src/pipe/SKILL.md").c_str(), 0600), 0);
  // Closing the socket's descriptor does not remove its path, so this scan meets both the socket
  // and the pipe.
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "Z"}));
}

TEST(SkillDiscovery, SelectedSkillsBlock) {
  TempDir d;
  write(d / "s/pdf/SKILL.md", "# PDF\nUse pdftotext.\n");
  AppConfig cfg;
  cfg.skill_sources = {local("s1", d / "s")};
  // An id that matches no skill adds nothing, not even the section heading.
  EXPECT_EQ(render_selected_skills_block(cfg, "Base", {"s1:none"}), "Base");
  EXPECT_EQ(render_selected_skills_block(cfg, "Base", {"s1:pdf"}),
            "Base\n\n## Selected Skills\nUse these reusable skill instructions when they are relevant to the current "
            "task. If a skill expects a tool or runtime capability that is unavailable, report that as a runtime "
            "blocker.\n\n### PDF\nSource: pdf/SKILL.md\n\n# PDF\nUse pdftotext.\n\n");
  // A local source's skills are kept as references that resolve back to the same ids.
  auto refs = resolve_skill_refs(cfg, {"s1:pdf", "loose"});
  // An id without a source prefix is kept too and comes back unchanged.
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(resolve_skill_ref_id(cfg, refs[0]), "s1:pdf");
  EXPECT_EQ(resolve_skill_ref_id(cfg, refs[1]), "loose");
  EXPECT_EQ(read_front_matter_value("---\r\nname: x\r\n---\r\n", "name"), "x");
  // Front matter without a closing line is still searched, and indentation is ignored, so a nested
  // key matches too.
  EXPECT_EQ(read_front_matter_value("---\n  nested:\n    name: deep\n", "name"), "deep");
  EXPECT_FALSE(read_front_matter_value("", "name"));
}

}  // namespace
}  // namespace skills_test
}  // namespace vexa::config
