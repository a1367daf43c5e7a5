/*
 * GoogleTest builds a new `Repo` for each test, so tests share no rows. Repository calls go
 * through `on` and the pool, while `exec`, `number` and `texts` each open a connection of their
 * own through `raw` and so see only committed data. Helpers that must hand back a record throw
 * when setup fails, because `ASSERT_*` works only in functions returning void.
 */
#pragma once
// A freshly opened workspace database in a temp folder, the repository run on it from the
// test thread, and a plain connection beside the pool for fixtures and checks.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "assistant/repository/messages.hpp"
#include "assistant/repository/runs.hpp"
#include "assistant/repository/sessions.hpp"
#include "db/helpers.hpp"
#include "db/open.hpp"

namespace vexa::assistant::repository {

namespace ar = vexa::assistant::records;

class Repo : public ::testing::Test {
 protected:
  rt::Runtime runtime{2, 4};
  vexa::testing::TempDir dir;
  // Its initialiser calls `open`, which uses `runtime` and `dir`, so both must stay declared above
  // it. Destruction runs in reverse, so the database goes first.
  db::WorkspaceDb db = open();

  db::WorkspaceDb open() {
    auto opened = vexa::testing::run_sync(runtime, db::open_workspace_db(dir / "ws"));
    if (!opened) throw std::runtime_error(opened.error().text);
    return std::move(*opened);
  }

  // Runs `f(Connection&)` on a pooled connection.
  template <class F>
  auto on(F&& f) {
    return db.run_blocking([&](db::Connection& c) { return f(c); });
  }

  db::Connection raw() {
    // With `create` off, an absent database is an error instead of a new empty one.
    auto c = db::Connection::open(db.path(), {.create = false});
    if (!c) throw std::runtime_error(c.error().text);
    // The pool may hold a lock at this moment, hence the wait. SQLite keeps the foreign key
    // setting per connection, so it is set again each time.
    c->set_busy_timeout(5000);
    (void)c->exec("PRAGMA foreign_keys = ON");
    return std::move(*c);
  }
  void exec(std::string_view sql) {
    auto c = raw();
    auto st = c.exec(sql);
    // A failed assertion leaves only this function; the calling test goes on.
    ASSERT_TRUE(st) << st.error() << " in " << sql;
  }
  std::int64_t number(std::string_view sql) {
    auto c = raw();
    auto st = c.prepare(sql);
    if (!st || !*st->step()) throw std::runtime_error(std::string("no row: ") + std::string(sql));
    return *st->row().int64(0);
  }
  std::vector<std::string> texts(std::string_view sql) {
    auto c = raw();
    auto st = c.prepare(sql);
    std::vector<std::string> out;
    while (st && *st->step()) {
      auto t = st->row().optional_text(0);
      // SQL NULL becomes the text `NULL`, so the list keeps one entry per row.
      out.push_back(t && *t ? **t : "NULL");
    }
    return out;
  }

  std::string new_session() {
    auto s = on([](db::Connection& c) { return insert_assistant_session(c, ar::SessionKind::Interactive, "t", {}); });
    if (!s) throw std::runtime_error(s.error().text);
    return s->id;
  }
  ar::AssistantRun new_run(const std::string& session, ar::RunStatus status = ar::RunStatus::Running) {
    NewRun r{session, status, ar::RunTrigger::UserMessage, "conn", "openai", "gpt", std::nullopt, std::nullopt};
    auto run = on([&](db::Connection& c) { return insert_assistant_run(c, r); });
    if (!run) throw std::runtime_error(run.error().text);
    return *run;
  }
  ar::AssistantMessage new_message(const std::string& session, std::string text = "hi",
                                   ar::MessageRole role = ar::MessageRole::User) {
    auto m = on([&](db::Connection& c) {
      return insert_assistant_message(c, session, role, {ar::TextPart{std::move(text)}}, std::nullopt);
    });
    if (!m) throw std::runtime_error(m.error().text);
    return *m;
  }
};

// Keeps the order of the records, so tests can compare sorting as well as content.
inline std::vector<std::string> ids_of(const auto& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

}  // namespace vexa::assistant::repository
