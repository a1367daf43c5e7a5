// Writes to a workspace database the way a streaming run does, until it is killed.
// Usage: db_crasher <workspace root>. Prints "tick <n>" after each committed round.
#include <cstdio>

#include <fmt/format.h>

#include "db/helpers.hpp"
#include "db/open.hpp"
#include "db/transaction.hpp"

using namespace vexa;

namespace {

// Writes one run and its message, then saves the growing reply 20 times. Ids come from `n`, as in
// run-3 and msg-3, so each round must have a new number. The first failing step ends the round
// with its error.
Status write_round(db::Connection& c, int n) {
  auto run = c.prepare(
      "INSERT INTO assistant_runs (id, session_id, status, trigger, connection_id, protocol_id, model_id, started_at) "
      "VALUES (?, 's', '\"running\"', '\"user_message\"', 'c', 'p', 'm', ?)");
  if (!run) return fail(run.error());
  run->bind_all(fmt::format("run-{}", n), n);
  if (auto r = run->execute(); !r) return fail(r.error());

  auto msg = c.prepare(
      "INSERT INTO assistant_messages (id, session_id, role, content_json, provider_metadata_json, created_at) "
      "VALUES (?, 's', '\"assistant\"', '[]', NULL, ?)");
  if (!msg) return fail(msg.error());
  msg->bind_all(fmt::format("msg-{}", n), n);
  if (auto r = msg->execute(); !r) return fail(r.error());

  // The reply grows as deltas arrive; each save rewrites the whole content.
  std::string text;
  for (int delta = 0; delta < 20; ++delta) {
    text += fmt::format("word{} ", delta);
    // One transaction per save: a kill between two saves leaves the text of the last committed
    // one, such as "word0 word1 " after the second.
    auto tx = db::Transaction::begin(c);
    if (!tx) return fail(tx.error());
    auto save = c.prepare("UPDATE assistant_messages SET content_json = ? WHERE id = ?");
    if (!save) return fail(save.error());
    // Doubled braces are fmt's escape for single ones. The words need no JSON escaping.
    save->bind_all(fmt::format(R"([{{"type":"text","text":"{}"}}])", text), fmt::format("msg-{}", n));
    if (auto r = save->execute(); !r) return fail(r.error());
    if (auto st = tx->commit(); !st) return st;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: db_crasher <workspace root>\n");
    return 2;
  }
  rt::Runtime runtime(1, 2);
  auto db = testing::run_sync(runtime, db::open_workspace_db(argv[1]));
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().text.c_str());
    return 1;
  }
  auto session = db->run_blocking([](db::Connection& c) {
    // The rows of each round name session 's'; OR IGNORE keeps one that is already there.
    return c.exec("INSERT OR IGNORE INTO assistant_sessions VALUES ('s', '\"interactive\"', NULL, '{}', 1, 1)");
  });
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().text.c_str());
    return 1;
  }
  for (int n = 0;; ++n) {
    auto st = db->run_blocking([n](db::Connection& c) { return write_round(c, n); });
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().text.c_str());
      return 1;
    }
    std::printf("tick %d\n", n);
    // A piped stdout is fully buffered, so without the flush a kill would lose ticks of finished
    // rounds. A reader that sees "tick 3" knows rounds 0 to 3 were written.
    std::fflush(stdout);
  }
}
