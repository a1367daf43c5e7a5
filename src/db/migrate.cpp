/*
 * Brings a database's schema up to date from numbered SQL scripts carried in the executable.
 * Scripts become a sorted list built once, each with a checksum of its bytes; the runner compares
 * that list with the rows of a bookkeeping table and runs the scripts that have no row. A script
 * and its row are committed together, so the table tells exactly which scripts took effect and an
 * interrupted run resumes at the first one missing.
 */
#include "db/migrate.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "db/transaction.hpp"
#include "util/embedded.hpp"

namespace vexa::db {
namespace {

// Splits at the first underscore: `0003_add_run_index.sql` gives version 3 and the description
// "add run index". A name that does not fit gives nullopt, and embedded_migrations then leaves the
// file out without an error.
std::optional<Migration> parse_migration(const EmbeddedFile& file) {
  std::string_view name(file.name);
  if (!name.ends_with(".sql")) return std::nullopt;
  name.remove_suffix(4);
  auto sep = name.find('_');
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::int64_t version = 0;
  auto digits = name.substr(0, sep);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  // from_chars stops at the first character that is no digit, so `12a_x.sql` would pass as 12
  // without the check on `end`; a number too large for 64 bits is refused through `ec`.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  std::string description(name.substr(sep + 1));
  std::replace(description.begin(), description.end(), '_', ' ');
  return Migration{version, std::move(description), file.bytes(), migration_checksum(file.bytes())};
}

const std::string kCreateTable = fmt::format(
    "CREATE TABLE IF NOT EXISTS {} (\n"
    "    version BIGINT PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ")",
    kMigrationsTable);

struct Applied {
  std::int64_t version;
  std::vector<std::uint8_t> checksum;
  bool success;
};

const std::string kReadApplied =
    fmt::format("SELECT version, checksum, success FROM {} ORDER BY version", kMigrationsTable);

// A missing table already fails at the prepare, which run_migrations takes as its cue to create
// it.
Result<std::vector<Applied>> read_applied(Connection& conn) {
  auto st = conn.prepare_uncached(kReadApplied);
  if (!st) return fail(std::move(st.error()));
  std::vector<Applied> out;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    auto row = st->row();
    auto version = row.int64("version");
    if (!version) return fail(std::move(version.error()));
    auto checksum = row.blob("checksum");
    if (!checksum) return fail(std::move(checksum.error()));
    // SQLite has no boolean storage; TRUE is stored as the integer 1.
    auto success = row.int64("success");
    if (!success) return fail(std::move(success.error()));
    out.push_back({*version, std::move(*checksum), *success != 0});
  }
  return out;
}

// The commit is reached only when both the script and its row went in. The script runs inside this
// transaction, so it must hold no BEGIN or COMMIT of its own: SQLite does not nest transactions,
// and a COMMIT would end this one before the row is written.
Status apply(Connection& conn, const Migration& m) {
  auto executing = [](std::string e) { return fail(ErrorKind::Other, "while executing migrations: " + e); };
  auto start = std::chrono::steady_clock::now();
  auto tx = Transaction::begin(conn, TransactionKind::immediate);
  if (!tx) return executing(tx.error().text);
  if (auto st = conn.exec(m.sql); !st)
    return fail(ErrorKind::Other, fmt::format("while executing migration {}: {}", m.version, st.error()));
  // The time is meant to include the commit, so it cannot be known yet; -1 holds its place until
  // the update below.
  auto insert = conn.prepare_uncached(
      fmt::format("INSERT INTO {} (version, description, success, checksum, execution_time) VALUES (?, ?, TRUE, ?, -1)",
                  kMigrationsTable));
  if (!insert) return executing(insert.error().text);
  insert->bind_all(m.version, m.description, Blob{m.checksum});
  if (auto done = insert->execute(); !done) return executing(done.error().text);
  if (auto st = tx->commit(); !st) return executing(st.error().text);
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  // The migration is committed by now. An error from here on still ends the run, but the next run
  // finds the version recorded and goes on after it, with -1 left as its time.
  auto update =
      conn.prepare_uncached(fmt::format("UPDATE {} SET execution_time = ? WHERE version = ?", kMigrationsTable));
  if (!update) return executing(update.error().text);
  update->bind_all(static_cast<std::int64_t>(elapsed.count()), m.version);
  if (auto done = update->execute(); !done) return executing(done.error().text);
  return {};
}

}  // namespace

std::vector<std::uint8_t> migration_checksum(std::string_view script) {
  // SHA-384 gives 48 bytes.
  std::vector<std::uint8_t> digest(48);
  unsigned int n = 0;
  EVP_Digest(script.data(), script.size(), digest.data(), &n, EVP_sha384(), nullptr);
  digest.resize(n);
  return digest;
}

const std::vector<Migration>& embedded_migrations() {
  static const std::vector<Migration> list = [] {
    std::vector<Migration> out;
    for (const auto& file : vexa_db_migrations())
      if (auto m = parse_migration(file)) out.push_back(std::move(*m));
    // By number, not by name: `10_b.sql` sorts before `9_a.sql` as text but must run after it.
    std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return a.version < b.version; });
    return out;
  }();
  return list;
}

Status run_migrations(Connection& conn, std::span<const Migration> migrations) {
  // No lock around the run: a concurrent runner waits at a migration's write
  // transaction and then fails on the objects the first one created. A database brought up
  // to date before answers with one read; the bookkeeping table is made only where that read
  // finds none (or fails otherwise, as the making then fails too, with the same words).
  auto applied = read_applied(conn);
  if (!applied) {
    if (auto st = conn.exec(kCreateTable); !st) return fail("while executing migrations: " + st.error());
    applied = read_applied(conn);
    if (!applied) return fail("while executing migrations: " + applied.error());
  }

  // Ascending by version: the first one unfinished is the lowest.
  for (const auto& a : *applied)
    if (!a.success)
      return fail(ErrorKind::Other, fmt::format("migration {} is partially applied; fix and remove row from `{}` table",
                                                a.version, kMigrationsTable));

  // A recorded version without a script here, as when a newer program has used the database, stops
  // the run before any script is applied.
  for (const auto& a : *applied) {
    bool known =
        std::any_of(migrations.begin(), migrations.end(), [&](const Migration& m) { return m.version == a.version; });
    if (!known)
      return fail(
          ErrorKind::Other,
          fmt::format("migration {} was previously applied but is missing in the resolved migrations", a.version));
  }

  // Each checksum is compared when its turn comes, not up front. With 1 and 3 recorded and 1, 2, 3
  // given, 1 is compared, 2 is applied, and only then is 3 compared.
  for (const auto& m : migrations) {
    auto recorded =
        std::find_if(applied->begin(), applied->end(), [&](const Applied& a) { return a.version == m.version; });
    if (recorded != applied->end()) {
      if (recorded->checksum != m.checksum)
        return fail(ErrorKind::Other,
                    fmt::format("migration {} was previously applied but has been modified", m.version));
      continue;
    }
    // Stops at the first failure, since later scripts may build on this one; those applied before
    // it stay committed.
    if (auto st = apply(conn, m); !st) return st;
  }
  return {};
}

}  // namespace vexa::db
