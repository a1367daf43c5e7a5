#pragma once
// `history_query`: one reading SQL statement over the workspace's own database, run on a
// private read-only connection, its rows returned as JSON within a row limit and a byte cap.
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/connection.hpp"
#include "db/statement.hpp"
#include "util/path_confinement.hpp"
#include "util/result.hpp"

namespace vexa::assistant::tools {

inline constexpr std::uint64_t kHistoryDefaultRowLimit = 100;
inline constexpr std::uint64_t kHistoryRowLimitCap = 1000;
inline constexpr std::size_t kHistoryOutputByteCap = 200'000;
inline constexpr std::size_t kHistoryTextCellCap = 20'000;  // characters
// A statement still running after this long is stopped.
inline constexpr std::chrono::milliseconds kHistoryTimeLimit{30'000};
// The most one value may hold: at least this, and never less than the database's files,
// so every stored value can still be read (and its text cut to the cell cap).
inline constexpr std::int64_t kHistoryValueFloor = 16 << 20;
// SQLite's heap in the whole process, which the tool bounds before each statement: the
// library has no bound per connection, and this lies far above what the workspace pools use.
inline constexpr std::int64_t kHistoryHeapLimit = std::int64_t{1} << 30;

// The error text for a statement the tool refuses, none when it may run.
std::optional<std::string> check_history_query_sql(std::string_view statement);

// True when `keyword` (six ASCII letters) appears as a whole word outside quotes, in any case.
bool find_sql_keyword(std::string_view statement, std::string_view keyword);

// The current row as an object from column name to cell value (a later duplicate name wins).
nlohmann::json history_value_to_json(const db::Row& row);

// "" when nothing was cut; the row-limit text wins over the byte-cap text.
std::string history_truncation_note(bool row_limit_hit, bool byte_cap_hit, std::uint64_t row_limit);

// A connection of its own to the database of the workspace folder, read-only (never
// creating the file), `query_only` on, no database may be attached, no value larger than
// the bound above. The file is the one in the workspace's own `.vexa` folder: neither that
// folder nor the file may be a link, and the connection opens it through the folder the
// check opened, so a link put in place afterwards changes nothing. Error texts are the
// tool's own.
struct HistoryConnection {
  path_confinement::UniqueFd dir;  // the `.vexa` folder, open while the connection is
  db::Connection conn;
};
Result<HistoryConnection> open_history_connection(const std::filesystem::path& workspace_folder);

// The tool body. `agent_workspace_folder` is the run's agent workspace folder, absent when
// the session is not tied to an automation. Blocking: run it on the blocking pool.
Result<nlohmann::json> run_history_query(const nlohmann::json& arguments,
                                         const std::optional<std::filesystem::path>& agent_workspace_folder,
                                         std::chrono::milliseconds time_limit = kHistoryTimeLimit,
                                         std::int64_t heap_limit = kHistoryHeapLimit);

}  // namespace vexa::assistant::tools
