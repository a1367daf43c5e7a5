#include "assistant/tools/history/history_query.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assistant/tools/params/params.hpp"
#include "db/heap.hpp"
#include "db/open.hpp"
#include "json/writer.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::tools {
namespace {

bool is_word_byte(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Tracks single- and double-quoted runs byte by byte. A doubled quote closes the run and
// opens it again at once, so it stays quoted text.
struct QuoteState {
  char open = 0;
  // Feeds one byte; true when it is a quote character or inside a quoted run.
  bool quoted(char c) {
    if (open) {
      if (c == open) open = 0;
      return true;
    }
    if (c == '\'' || c == '"') {
      open = c;
      return true;
    }
    return false;
  }
};

// Comments become blanks (line breaks kept); quoted text is copied unchanged.
std::string strip_sql_comments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  QuoteState quotes;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (quotes.quoted(c)) {
      out += c;
      ++i;
      continue;
    }
    if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      out += "  ";
      i += 2;
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      out += "  ";
      i += 2;
      while (i < s.size()) {
        if (s[i] == '*' && i + 1 < s.size() && s[i + 1] == '/') {
          out += "  ";
          i += 2;
          break;
        }
        if (s[i] == '\n') out += '\n';
        else if (!is_continuation_byte(s[i])) out += ' ';
        ++i;
      }
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// True when something other than white space follows the first `;` outside quotes.
bool has_second_statement(std::string_view s) {
  QuoteState quotes;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (quotes.quoted(s[i])) continue;
    if (s[i] == ';') return !trim_white_space(s.substr(i + 1)).empty();
  }
  return false;
}

// Byte offset just past the first `count` characters of valid UTF-8 text.
std::size_t offset_after_chars(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < s.size(); ++i) {
    if (is_continuation_byte(s[i])) continue;
    if (seen == count) break;
    ++seen;
  }
  return i;
}

nlohmann::json text_cell(std::string_view text) {
  // Text that is not UTF-8 cannot be read as text.
  if (!is_valid_utf8(text)) return nullptr;
  std::size_t chars = utf8_length(text);
  if (chars <= kHistoryTextCellCap) return std::string(text);
  std::string cut(text.substr(0, offset_after_chars(text, kHistoryTextCellCap)));
  cut += fmt::format("…[cell truncated; {} chars total]", chars);
  return cut;
}

nlohmann::json cell(sqlite3_stmt* stmt, int index) {
  switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt, index));
    case SQLITE_FLOAT: {
      double v = sqlite3_column_double(stmt, index);
      if (!std::isfinite(v)) return nullptr;
      return v;
    }
    case SQLITE_BLOB: return fmt::format("<blob: {} bytes>", sqlite3_column_bytes(stmt, index));
    default: {
      // Text pointer first, then its length; a null pointer here means the value could not be read.
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
      if (!p) return nullptr;
      return text_cell(std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, index))));
    }
  }
}

std::uint64_t clamp_row_limit(std::optional<std::uint64_t> requested) {
  std::uint64_t limit = requested.value_or(kHistoryDefaultRowLimit);
  if (limit == 0) return 1;
  return std::min(limit, kHistoryRowLimitCap);
}

}  // namespace

bool find_sql_keyword(std::string_view statement, std::string_view keyword) {
  if (keyword.size() != 6) return false;
  QuoteState quotes;
  std::size_t word_start = 0, word_len = 0;
  auto word_matches = [&] {
    if (word_len != keyword.size()) return false;
    for (std::size_t k = 0; k < word_len; ++k)
      if (ascii_lower(statement[word_start + k]) != ascii_lower(keyword[k])) return false;
    return true;
  };
  for (std::size_t i = 0; i < statement.size(); ++i) {
    char c = statement[i];
    if (!quotes.quoted(c) && is_word_byte(c)) {
      if (word_len == 0) word_start = i;
      ++word_len;
      continue;
    }
    if (word_matches()) return true;
    word_len = 0;
  }
  return word_matches();
}

std::optional<std::string> check_history_query_sql(std::string_view statement) {
  std::string stripped = strip_sql_comments(statement);
  std::string_view sql = trim_white_space(stripped);
  if (sql.empty()) return "history_query requires a non-empty SQL statement.";
  if (has_second_statement(sql))
    return "history_query accepts a single statement; remove the extra `;`-separated statement(s).";
  if (find_sql_keyword(sql, "attach") || find_sql_keyword(sql, "detach"))
    return "history_query does not allow ATTACH/DETACH — it can only read this workspace's conversation database.";

  std::string word;
  for (char c : sql) {
    if (!is_ascii_letter(c)) break;
    word += ascii_lower(c);
  }
  static constexpr std::array<std::string_view, 5> kReading = {"select", "with", "explain", "pragma", "values"};
  for (auto allowed : kReading)
    if (word == allowed) return std::nullopt;
  return fmt::format(
      "history_query is read-only; the statement must begin with SELECT, WITH, EXPLAIN, PRAGMA, or VALUES (got `{}`). "
      "Use it to read the conversation record, not to modify it.",
      word.empty() ? std::string("<none>") : word);
}

nlohmann::json history_value_to_json(const db::Row& row) {
  auto out = nlohmann::json::object();
  sqlite3_stmt* stmt = row.handle();
  int n = row.column_count();
  for (int i = 0; i < n; ++i) out[std::string(row.column_name(i))] = cell(stmt, i);
  return out;
}

std::string history_truncation_note(bool row_limit_hit, bool byte_cap_hit, std::uint64_t row_limit) {
  if (row_limit_hit)
    return fmt::format(
        "Result truncated at the {}-row limit. Page through more with LIMIT/OFFSET or raise maxRows (cap {}).",
        row_limit, kHistoryRowLimitCap);
  if (byte_cap_hit)
    return "Result truncated at the output byte limit. Narrow the columns (e.g. substr/json_extract) or add LIMIT.";
  return {};
}

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Pragmas that only describe the schema; every other pragma (settings, checks that scan
// the whole file) is refused.
constexpr std::array<std::string_view, 9> kReadablePragmas = {"table_info",       "table_xinfo",  "table_list",
                                                              "index_list",       "index_info",   "index_xinfo",
                                                              "foreign_key_list", "user_version", "schema_version"};

// Reads only: no writes, no attached files, no pragma that is not a schema description.
int authorize_reading(void*, int action, const char* a, const char* b, const char*, const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE: return SQLITE_OK;
    case SQLITE_UPDATE:
      // Reported for the schema table while a table-valued pragma reads it; the connection
      // is read-only either way.
      return a && (std::string_view(a) == "sqlite_master" || std::string_view(a) == "sqlite_schema") ? SQLITE_OK
                                                                                                     : SQLITE_DENY;
    case SQLITE_PRAGMA: {
      std::string_view name = a ? a : "";
      // A pragma given a value ("PRAGMA user_version = 3") changes something.
      bool setting = b != nullptr && (name == "user_version" || name == "schema_version");
      for (auto allowed : kReadablePragmas)
        if (ascii_iequals(name, allowed) && !setting) return SQLITE_OK;
      return SQLITE_DENY;
    }
    default: return SQLITE_DENY;
  }
}

struct Deadline {
  std::chrono::steady_clock::time_point at;
  bool passed = false;
};

int past_deadline(void* user) {
  auto& d = *static_cast<Deadline*>(user);
  if (std::chrono::steady_clock::now() < d.at) return 0;
  d.passed = true;
  return 1;
}

constexpr const char* kDbName = "data.sqlite";
constexpr const char* kAsGivenVfs = "vexa-as-given";

// The system's file layer with one change: a file name is used as given, never rewritten
// by following the links in it. The database is opened as /proc/self/fd/<folder>/data.sqlite,
// where the link is the kernel's own handle on the folder already opened and checked, so
// SQLite reaches that folder, and its -wal and -shm files beside the database, and no other.
int name_as_given(sqlite3_vfs*, const char* name, int out_size, char* out) {
  std::size_t n = std::strlen(name);
  if (name[0] != '/' || n + 1 > static_cast<std::size_t>(out_size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, n + 1);
  return SQLITE_OK;
}

const char* as_given_vfs() {
  static const bool registered = [] {
    static sqlite3_vfs vfs = *sqlite3_vfs_find(nullptr);
    vfs.zName = kAsGivenVfs;
    vfs.xFullPathname = name_as_given;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered ? kAsGivenVfs : nullptr;
}

// The workspace's database file, found without following any link: the `.vexa` folder
// open, and the bytes of the database and its write-ahead log.
struct HistoryDbFile {
  path_confinement::UniqueFd dir;
  std::filesystem::path shown;
  std::int64_t bytes = 0;
};

Result<HistoryDbFile> locate_history_db(const std::filesystem::path& folder) {
  std::filesystem::path shown = db::workspace_db_path(folder);
  auto not_found = [&] {
    return fail(ErrorKind::NotFound,
                fmt::format("Conversation database not found at {} (nothing has been recorded for this workspace yet)",
                            shown.string()));
  };
  auto through_link = [&] {
    return fail(ErrorKind::Other,
                fmt::format("Conversation database at {} is reached through a symbolic link; history_query reads "
                            "only this workspace's own database file",
                            shown.string()));
  };
  auto root = path_confinement::open_dir(folder, folder);
  if (!root) return not_found();
  auto dir = path_confinement::open_dir_in(*root, shown.parent_path().filename().native());
  if (!dir) {
    struct stat st{};
    bool link = ::fstatat(root->get(), shown.parent_path().filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode);
    return link ? through_link() : not_found();
  }
  struct stat st{};
  if (::fstatat(dir->get(), kDbName, &st, AT_SYMLINK_NOFOLLOW) != 0) return not_found();
  if (S_ISLNK(st.st_mode)) return through_link();
  if (!S_ISREG(st.st_mode)) return not_found();
  std::int64_t bytes = st.st_size;
  struct stat wal{};
  if (::fstatat(dir->get(), (std::string(kDbName) + "-wal").c_str(), &wal, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(wal.st_mode))
    bytes += wal.st_size;
  return HistoryDbFile{std::move(*dir), std::move(shown), bytes};
}

Result<HistoryConnection> open_located(HistoryDbFile file) {
  const char* vfs = as_given_vfs();
  if (!vfs) return fail(ErrorKind::Other, std::string("Failed to open conversation database read-only: no file layer"));
  std::string name = fmt::format("/proc/self/fd/{}/{}", file.dir.get(), kDbName);
  auto conn =
      db::Connection::open(name, {.read_only = true, .create = false, .statement_cache_capacity = 0, .vfs = vfs});
  if (!conn) return fail("Failed to open conversation database read-only: " + conn.error());
  if (auto st = conn->exec("PRAGMA query_only = ON"); !st)
    return fail("Failed to open conversation database read-only: " + st.error());
  // Reads beside the workspace pool, which may hold the write lock for a moment.
  conn->set_busy_timeout(5'000);
  sqlite3* handle = conn->handle();
  if (!handle) return fail(ErrorKind::Other, "Failed to lock database handle: connection closed");
  sqlite3_limit(handle, SQLITE_LIMIT_ATTACHED, 0);
  // No stored value is larger than the files holding it.
  std::int64_t longest = std::max(kHistoryValueFloor, file.bytes);
  sqlite3_limit(handle, SQLITE_LIMIT_LENGTH, static_cast<int>(std::min<std::int64_t>(longest, INT32_MAX)));
  sqlite3_set_authorizer(handle, authorize_reading, nullptr);
  return HistoryConnection{std::move(file.dir), std::move(*conn)};
}

}  // namespace

Result<HistoryConnection> open_history_connection(const std::filesystem::path& workspace_folder) {
  auto file = locate_history_db(workspace_folder);
  if (!file) return fail(std::move(file.error()));
  return open_located(std::move(*file));
}

Result<nlohmann::json> run_history_query(const nlohmann::json& arguments,
                                         const std::optional<std::filesystem::path>& agent_workspace_folder,
                                         std::chrono::milliseconds time_limit, std::int64_t heap_limit) {
  auto params = json::from_json<HistoryQueryParams>(arguments);
  if (!params) return fail("Invalid history_query params: " + params.error());
  if (!agent_workspace_folder)
    return fail(ErrorKind::Other,
                "history_query is unavailable because this session is not tied to an automation workspace");

  auto file = locate_history_db(*agent_workspace_folder);
  if (!file) return fail(std::move(file.error()));

  std::string_view sql = trim_white_space(params->sql);
  if (auto refused = check_history_query_sql(sql)) return fail(ErrorKind::Other, std::move(*refused));
  std::uint64_t row_limit = clamp_row_limit(params->max_rows);

  Deadline deadline{std::chrono::steady_clock::now() + time_limit};
  auto opened = open_located(std::move(*file));
  if (!opened) return fail(std::move(opened.error()));
  db::Connection& conn = opened->conn;
  // One statement cannot take the process's memory: allocations past the bound fail
  // ("out of memory") and end the statement.
  db::limit_sqlite_heap(heap_limit);
  // A statement that computes without end (an aggregate over a recursive WITH) is stopped.
  sqlite3_progress_handler(conn.handle(), 10'000, past_deadline, &deadline);
  auto query_failed = [&](const std::string& error) {
    if (deadline.passed)
      return fail(ErrorKind::Other,
                  fmt::format("Query failed: {} (the statement ran longer than {} ms)", error, time_limit.count()));
    return fail(ErrorKind::Other, "Query failed: " + error);
  };

  // Only the first statement is prepared, so nothing after it can ever run.
  auto stmt = conn.prepare_uncached(sql);
  if (!stmt) return query_failed(stmt.error().text);

  // Stepping stops one row past the limit: that row only tells that there were more, and a
  // statement without end (a recursive WITH) ends there too.
  auto columns = nlohmann::json::array();
  auto rows = nlohmann::json::array();
  std::uint64_t fetched = 0;
  std::size_t total_bytes = 0;
  bool byte_cap_hit = false;
  for (;;) {
    auto more = stmt->step();
    if (!more) return query_failed(more.error().text);
    if (!*more) break;
    if (++fetched > row_limit) break;
    db::Row row = stmt->row();
    if (fetched == 1)
      for (int i = 0; i < row.column_count(); ++i) columns.push_back(std::string(row.column_name(i)));
    if (byte_cap_hit) continue;
    auto value = history_value_to_json(row);
    total_bytes += json::to_compact(value).size();
    if (!rows.empty() && total_bytes > kHistoryOutputByteCap) {
      byte_cap_hit = true;
      continue;
    }
    rows.push_back(std::move(value));
  }

  bool row_limit_hit = fetched > row_limit;
  nlohmann::json result = nlohmann::json::object();
  result["columns"] = std::move(columns);
  result["note"] = history_truncation_note(row_limit_hit, byte_cap_hit, row_limit);
  result["rowCount"] = rows.size();
  result["rows"] = std::move(rows);
  result["truncated"] = row_limit_hit || byte_cap_hit;
  return result;
}

}  // namespace vexa::assistant::tools
