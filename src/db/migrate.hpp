#pragma once
// The embedded schema migrations and the runner that applies them.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "util/result.hpp"

namespace vexa::db {

struct Migration {
  std::int64_t version;
  std::string description;
  std::string_view sql;                // the script's exact bytes
  std::vector<std::uint8_t> checksum;  // SHA-384 of `sql`
};

// The migrations carried in the executable, ascending by version. A file
// `<version>_<words>.sql` gives the version and the description (underscores as blanks).
const std::vector<Migration>& embedded_migrations();

std::vector<std::uint8_t> migration_checksum(std::string_view script);

inline constexpr std::string_view kMigrationsTable = "schema_migrations";

// Brings the database up to date with `migrations` (ascending by version): checks what
// is recorded, then applies each missing migration in a write transaction of its own.
// The error texts are the runner's ("migration {v} was previously applied but has been
// modified", ...).
Status run_migrations(Connection& conn, std::span<const Migration> migrations);

}  // namespace vexa::db
