// Fills a session with a long history through the repository, for the page's long-history
// journeys. Usage: seed_session <workspace root> <session id> <count>
// The messages alternate between the user and the agent, one second apart and ending a
// minute ago, with bodies of varied height ("#<n>" numbers them from 1, oldest first).
// The workspace must not be open in a running vexa. Prints {"first": id, "last": id}.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "assistant/repository/messages.hpp"
#include "db/helpers.hpp"
#include "db/open.hpp"
#include "db/transaction.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

using namespace vexa;
namespace ar = vexa::assistant::records;

namespace {

std::string body_of(int n, bool user) {
  if (user) {
    if (n % 11 == 0)
      return fmt::format(
          "#{} A longer question that goes on for a while, so that it wraps onto a second line in the transcript and the row is taller than the others around it.",
          n);
    return fmt::format("#{} Question about step {}?", n, n / 2);
  }
  std::string text = fmt::format("#{} Answer about step {}.", n, n / 2);
  if (n % 3 == 0) text += "\n\nA second paragraph with a few more words in it, to give this reply some height.";
  if (n % 5 == 0) text += "\n\n- first point\n- second point\n- third point";
  if (n % 7 == 0) text += fmt::format("\n\n```js\nconst step = {};\nconsole.log(step * 2);\n```", n);
  return text;
}

Status seed(db::Connection& c, const std::string& session_id, int count, std::string& first, std::string& last) {
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail(tx.error());
  const std::int64_t start = now_ms() - 60'000 - std::int64_t{count} * 1000;
  for (int n = 1; n <= count; ++n) {
    const bool user = n % 2 == 1;
    ar::AssistantMessage m;
    m.id = new_uuid();
    m.session_id = session_id;
    m.role = user ? ar::MessageRole::User : ar::MessageRole::Assistant;
    m.content.push_back(ar::TextPart{body_of(n, user)});
    m.created_at = start + std::int64_t{n} * 1000;
    if (auto st = assistant::repository::store_assistant_message_row(c, m); !st) return st;
    if (n == 1) first = m.id;
    last = m.id;
  }
  auto touch = c.prepare("UPDATE assistant_sessions SET updated_at = ? WHERE id = ?");
  if (!touch) return fail(touch.error());
  touch->bind_all(now_ms(), session_id);
  if (auto r = touch->execute(); !r) return fail(r.error());
  return tx->commit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: seed_session <workspace root> <session id> <count>\n");
    return 2;
  }
  const std::string session_id = argv[2];
  const int count = std::atoi(argv[3]);
  if (count <= 0) {
    std::fprintf(stderr, "count must be positive\n");
    return 2;
  }
  rt::Runtime runtime(1, 2);
  auto db = testing::run_sync(runtime, db::open_workspace_db(argv[1]));
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().text.c_str());
    return 1;
  }
  std::string first, last;
  auto st = db->run_blocking([&](db::Connection& c) { return seed(c, session_id, count, first, last); });
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().text.c_str());
    return 1;
  }
  std::printf("{\"first\": \"%s\", \"last\": \"%s\"}\n", first.c_str(), last.c_str());
  return 0;
}
