/*
 * Finds skills by walking the folder of each enabled source for SKILL.md files, and turns the ids
 * and references an agent stores into the text of its prompt. A scan builds one record per file,
 * drops everything from a source that fails part way, and sorts the rest once all sources are
 * done. References are resolved to ids purely from the configuration, without looking at the disk;
 * whether such a skill exists shows only when the prompt block is rendered from a fresh scan. Both
 * sides must build ids the same way, source id, colon, folder, or the lookup finds nothing.
 */
#include "config/skills.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <system_error>

#include "config/bundled_skill_source.hpp"
#include "config/paths.hpp"
#include "config/workspace_config.hpp"
#include "util/fs.hpp"
#include "util/tree.hpp"
#include "util/stable_sort.hpp"
#include "util/utf8.hpp"

namespace vexa::config {
namespace fs = std::filesystem;

namespace {

// Compared with the exact folder name at every depth below the root; the source's own root is not
// tested, so a source may itself be called `build`.
constexpr std::string_view kSkippedFolders[] = {".git", "dist", "venv", "build", ".venv", "target", "node_modules"};

// Decodes valid UTF-8 into scalar values.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length and the first bits, and each following byte adds six. For C3
    // A9: n is 2, C3 & 1F is 3, and 3 << 6 | 29 gives E9. Malformed input is not detected here,
    // only kept from reading past the end.
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

std::string lower_unicode(std::string_view s) {
  // Made once and kept for the life of the process, so sorting does not depend on the locale the
  // program runs in. If the system lacks it, only ASCII letters are lowered and other characters
  // stay as they are.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  for (char32_t cp : decode(s)) {
    if (utf8) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    else if (cp < 0x80) cp = static_cast<char32_t>(std::tolower(static_cast<int>(cp)));
    append_codepoint(out, cp);
  }
  return out;
}

// Counts code points, not bytes, so a cut never falls inside a multi-byte character.
std::string first_chars(std::string_view s, std::size_t n) {
  std::string out;
  auto cps = decode(s);
  for (std::size_t i = 0; i < cps.size() && i < n; ++i) append_codepoint(out, cps[i]);
  return out;
}

// The lines are views into `text`, which must outlive them and stay unchanged. There is at least
// one line even for empty text, and a final newline adds an empty one: "a\n" gives "a" and "".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Only a carriage return that belongs to a line ending goes; one at the very end of the text,
    // with no newline after it, stays.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string path_text(const fs::path& p) {
  // File names are bytes and need not be UTF-8, while the result ends up in records that are
  // written as JSON.
  std::string s = sanitize_utf8(p.generic_string());
  for (auto& c : s)
    if (c == '\\') c = '/';
  return s;
}

// Name and description come from the front matter when it has them, else from the body, and the
// name finally from the folder, so a record always has a name while its description may be empty.
SkillRecord build_record(const SkillSourceConfig& source, const fs::path& root, const fs::path& file,
                         std::string text) {
  SkillRecord r;
  std::error_code ec;
  fs::path rel = file.lexically_relative(root);
  // A file that does not lie below the root keeps its full path rather than one that climbs out
  // through "..".
  if (rel.empty() || *rel.begin() == "..") rel = file;
  r.source_path = path_text(rel);
  std::string folder = path_text(rel.parent_path());
  // A SKILL.md directly in the source root has no parent folder, so its id becomes `<source
  // id>:root`.
  if (folder.empty()) folder = "root";
  r.id = source.id + ":" + folder;
  auto lines = split_lines(text);
  if (auto name = read_front_matter_value(text, "name")) r.name = *name;
  else {
    for (auto line : lines) {
      auto t = trim_white_space(line);
      if (t.starts_with("# ")) {
        r.name = std::string(trim_white_space(t.substr(2)));
        break;
      }
    }
    if (r.name.empty()) r.name = folder;
  }
  if (auto d = read_front_matter_value(text, "description")) r.description = *d;
  else
    for (auto line : lines) {
      auto t = trim_white_space(line);
      // Takes the first line of plain prose. Skipping every line with a colon passes over front
      // matter entries such as `license: MIT`, but also over prose that contains a colon.
      if (t.empty() || t.starts_with("#") || t == "---" || t.find(':') != std::string_view::npos) continue;
      r.description = first_chars(t, 240);
      break;
    }
  r.source_id = source.id;
  r.source_name = source.name;
  // Must come after the last use of `lines`, whose views point into `text`.
  r.content = std::move(text);
  return r;
}

// Folders nested deeper than the walk bound are not looked into.
Status scan_skill_directory(const SkillSourceConfig& source, const fs::path& root, const fs::path& dir,
                            std::vector<SkillRecord>& out, int depth = 0) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(ErrorKind::Other, "Failed to read skill source directory " + dir.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code sec;
    auto st = entry.symlink_status(sec);
    // Links to files and folders alike are passed over, so the walk stays below the root and
    // cannot run in circles.
    if (sec || fs::is_symlink(st)) continue;
    std::string name = entry.path().filename().string();
    if (fs::is_directory(st)) {
      bool skip = false;
      for (auto s : kSkippedFolders) skip = skip || name == s;
      if (skip || depth >= kMaxTreeDepth) continue;
      // The first failure ends the walk of the whole source; the caller throws away the records
      // already added to `out`.
      if (auto s = scan_skill_directory(source, root, entry.path(), out, depth + 1); !s) return s;
      continue;
    }
    // Only a regular file is a skill: a pipe, socket or device of that name is skipped
    // (opening a pipe would wait for a writer).
    if (name != "SKILL.md" || !fs::is_regular_file(st)) continue;
    // The entry may have been replaced since its type was looked up, so the open neither follows a
    // link nor waits on a pipe.
    int fd = ::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP) continue;  // became a link meanwhile
      return fail(ErrorKind::Other, "Failed to read " + entry.path().string() + ": " + os_error_text(errno));
    }
    // Asks the opened descriptor instead of the path, so what is checked is exactly what is read.
    struct stat opened{};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      ::close(fd);
      continue;
    }
    auto read = read_fd(fd);
    ::close(fd);
    if (!read) return fail("Failed to read " + entry.path().string() + ": " + read.error());
    std::string text = std::move(*read);
    // `decode` and the JSON records rely on valid text; one file that breaks this fails its whole
    // source.
    if (!is_valid_utf8(text))
      return fail(ErrorKind::Other, "Failed to read " + entry.path().string() + ": stream did not contain valid UTF-8");
    out.push_back(build_record(source, root, entry.path(), std::move(text)));
  }
  return {};
}

}  // namespace

// Gives none when the text does not open with a "---" line, when the closing line comes before the
// key, or when the value is empty. Only the first line with the key counts.
std::optional<std::string> read_front_matter_value(std::string_view text, std::string_view key) {
  if (text.empty()) return std::nullopt;
  auto lines = split_lines(text);
  if (trim_white_space(lines[0]) != "---") return std::nullopt;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto t = trim_white_space(lines[i]);
    if (t == "---") return std::nullopt;
    // The colon must follow the key directly, so `name` does not match `names: x`. Lines are
    // trimmed first, so an indented key matches as well.
    if (t.size() > key.size() && t.starts_with(key) && t[key.size()] == ':') {
      // Double quotes are stripped before single ones: `"'x'"` gives x, while `'"x"'` keeps its
      // double quotes.
      std::string_view v = trim_white_space(t.substr(key.size() + 1));
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
      while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
      if (v.empty()) return std::nullopt;
      return std::string(v);
    }
  }
  return std::nullopt;
}

// Each pass of the loop adds exactly one diagnostic, and a source that cannot be read does not
// stop the others.
SkillScan scan_skill_sources(const AppConfig& cfg) {
  SkillScan out;
  for (const auto& source : cfg.skill_sources) {
    SkillSourceSyncResult d{source.id, source.name, true, std::nullopt, 0};
    if (!source.enabled) {
      d.message = "Source is disabled.";
      out.diagnostics.push_back(std::move(d));
      continue;
    }
    std::string root;
    if (const auto* local = std::get_if<LocalSkillSource>(&source.source)) root = local->path;
    else if (const auto& git = std::get<GitSkillSource>(source.source); git.local_path) root = *git.local_path;
    else {
      d.ok = false;
      d.message = "Source has no local path yet. Refresh or re-add it.";
      out.diagnostics.push_back(std::move(d));
      continue;
    }
    std::error_code ec;
    // Follows links, so the root of a source may be a link although nothing below it may be.
    auto st = fs::status(root, ec);
    if (ec || st.type() == fs::file_type::not_found) {
      d.ok = false;
      d.message = "Source path does not exist: " + root;
      out.diagnostics.push_back(std::move(d));
      continue;
    }
    std::size_t before = out.skills.size();
    if (auto s = scan_skill_directory(source, root, root, out.skills); !s) {
      // Takes back the records found before the failure, so a failed source contributes no skills
      // and its count of 0 holds.
      out.skills.resize(before);
      d.ok = false;
      d.message = s.error().text;
    } else {
      d.skill_count = out.skills.size() - before;
    }
    out.diagnostics.push_back(std::move(d));
  }
  // Lowered names are worked out once per skill instead of in each comparison, and each is paired
  // with the skill's index. Names that differ only in case are then ordered by id.
  std::vector<std::pair<std::string, std::size_t>> keys;
  for (std::size_t i = 0; i < out.skills.size(); ++i) keys.emplace_back(lower_unicode(out.skills[i].name), i);
  vexa::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return out.skills[a.second].id < out.skills[b.second].id;
  });
  std::vector<SkillRecord> sorted;
  sorted.reserve(keys.size());
  // The records may be moved only now, since the comparison above still reads their ids.
  for (const auto& [k, i] : keys) sorted.push_back(std::move(out.skills[i]));
  out.skills = std::move(sorted);
  return out;
}

std::vector<SkillRecord> list_skills(const AppConfig& cfg) { return scan_skill_sources(cfg).skills; }

// Neither the skill's existence nor the source's `enabled` flag is checked here. The first
// matching source wins, and a bundled or remote reference without one gives none.
std::optional<std::string> resolve_skill_ref_id(const AppConfig& cfg, const SkillRef& ref) {
  const auto& sources = cfg.skill_sources;
  if (const auto* b = std::get_if<BundledSkillRef>(&ref)) {
    auto dir = bundled_skills_dir();
    for (const auto& s : sources)
      if (is_bundled_skill_source_url(s, dir)) return s.id + ":" + b->slug;
    return std::nullopt;
  }
  if (const auto* p = std::get_if<PersonalSkillRef>(&ref)) {
    auto dir = app_skills_dir();
    for (const auto& s : sources)
      if (const auto* local = std::get_if<LocalSkillSource>(&s.source); local && same_path(local->path, dir))
        return s.id + ":" + p->slug;
    // With no source for the personal folder, the slug is returned as it stands; it may already be
    // a full id, because `resolve_skill_refs` stores some ids whole.
    return p->slug;
  }
  const auto& r = std::get<RemoteSkillRef>(ref);
  for (const auto& s : sources)
    if (const auto* git = std::get_if<GitSkillSource>(&s.source); git && git->uri == r.url) return s.id + ":" + r.slug;
  return std::nullopt;
}

// Gives one reference per id, in the same order; an id that matches no source is kept instead of
// dropped.
std::vector<SkillRef> resolve_skill_refs(const AppConfig& cfg, const std::vector<std::string>& ids) {
  std::vector<SkillRef> out;
  const auto bundled = bundled_skills_dir();
  const auto personal = app_skills_dir();
  for (const auto& text : ids) {
    // Only the first colon separates, so `s1:a:b` is source `s1` with slug `a:b`.
    auto colon = text.find(':');
    const SkillSourceConfig* source = nullptr;
    if (colon != std::string::npos)
      for (const auto& s : cfg.skill_sources)
        if (s.id == std::string_view(text).substr(0, colon)) {
          source = &s;
          break;
        }
    if (!source) {
      out.push_back(PersonalSkillRef{text});
      continue;
    }
    std::string slug = text.substr(colon + 1);
    // The bundled test comes first, so that source is recognised whatever kind it is stored as. A
    // local source other than the personal folder has no reference type of its own, so its whole
    // id is stored as a personal slug.
    if (is_bundled_skill_source_url(*source, bundled)) out.push_back(BundledSkillRef{slug});
    else if (const auto* local = std::get_if<LocalSkillSource>(&source->source))
      out.push_back(same_path(local->path, personal) ? SkillRef(PersonalSkillRef{slug})
                                                     : SkillRef(PersonalSkillRef{text}));
    else out.push_back(RemoteSkillRef{std::get<GitSkillSource>(source->source).uri, slug});
  }
  return out;
}

// Reads every enabled source again on each call with ids, but returns before any disk access when
// there are none.
std::string render_selected_skills_block(const AppConfig& cfg, std::string base, const std::vector<std::string>& ids) {
  if (ids.empty()) return base;
  auto skills = list_skills(cfg);
  // Pointers into `skills`, which must not change until the block is written. Unknown ids,
  // including those of disabled sources, are left out silently; an id given twice appears twice.
  std::vector<const SkillRecord*> taken;
  for (const auto& id : ids)
    for (const auto& s : skills)
      if (s.id == id) {
        taken.push_back(&s);
        break;
      }
  if (taken.empty()) return base;
  base += "\n\n## Selected Skills\n";
  base +=
      "Use these reusable skill instructions when they are relevant to the current task. If a skill expects a tool "
      "or runtime capability that is unavailable, report that as a runtime blocker.\n";
  for (const auto* s : taken) {
    base += "\n### " + s->name + "\nSource: " + s->source_path + "\n\n" + s->content;
    base += "\n";
  }
  return base;
}

std::optional<std::string> agent_instructions_with_skills(const AppConfig& cfg, const WorkspaceConfig& workspace,
                                                          std::string_view agent_id) {
  for (const auto& agent : workspace.agents) {
    if (agent.id != agent_id) continue;
    std::vector<std::string> ids;
    for (const auto& ref : agent.selected_skills)
      if (auto id = resolve_skill_ref_id(cfg, ref)) ids.push_back(std::move(*id));
    return render_selected_skills_block(cfg, agent.description, ids);
  }
  return std::nullopt;
}

}  // namespace vexa::config
