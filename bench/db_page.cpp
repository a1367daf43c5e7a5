// The workspace database under the two loads that grow without bound: paging back through
// a long session, and storing a reply while it streams. Each is compared with the sqlite3
// shell running the same SQL on the same file (the shell's process time with the statements
// minus its time without them), and printed as a ratio.
//   page:   100 messages before a cursor in the middle of a 100,000-message session, with
//           the keyset query of the message pages (goal: within 1.5x of the shell), and the
//           same query with its columns read but not decoded into records.
//   stream: 10,000 deltas appended to one reply. Ours writes each delta in place; the shell
//           runs the whole-content UPDATE a per-delta rewrite amounts to. Also printed: our
//           own whole-content update per delta, and the time per delta at 2,500 vs 10,000
//           deltas (about 1 when the cost per delta does not grow with the reply).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "assistant/repository/message_stream.hpp"
#include "assistant/repository/messages.hpp"
#include "assistant/repository/sessions.hpp"
#include "db/open.hpp"
#include "db/transaction.hpp"
#include "db/helpers.hpp"
#include "support/once.hpp"
#include "util/runtime.hpp"

namespace {

using namespace vexa;
using namespace vexa::assistant;
namespace repo = vexa::assistant::repository;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 100'000;
constexpr int kDeltas = 10'000;
constexpr int kShellPageRuns = 500;

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<rt::Runtime> runtime;
  std::optional<db::WorkspaceDb> db;
  std::string session;
  records::AssistantMessageCursor cursor;  // the middle of the session
};

std::int64_t t0_of(int i) { return 1767225600000 + static_cast<std::int64_t>(i) * 250; }

Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    std::string tmpl = (std::filesystem::temp_directory_path() / "vexa-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    f.dir = tmpl;
    f.runtime = std::make_unique<rt::Runtime>(2, 4);
    auto opened = testing::run_sync(*f.runtime, db::open_workspace_db(f.dir));
    if (!opened) std::abort();
    f.db = std::move(*opened);
    auto made = f.db->run_blocking([&](db::Connection& c) -> Status {
      auto s = repo::insert_assistant_session(c, records::SessionKind::Interactive, "bench", {});
      if (!s) return fail(s.error());
      f.session = s->id;
      auto tx = db::Transaction::begin(c);
      if (!tx) return fail(tx.error());
      for (int i = 0; i < kMessages; ++i) {
        records::AssistantMessage m;
        m.id = "msg-" + std::to_string(i);
        m.session_id = f.session;
        m.role = i % 2 ? records::MessageRole::Assistant : records::MessageRole::User;
        m.content.push_back(records::TextPart{"Message " + std::to_string(i) +
                                              ": please look at the \"plan\" section and tell me what is missing, "
                                              "with the owners and the dates of every open item."});
        if (i % 10 == 1)
          m.content.push_back(
              records::ToolUsePart{"call_" + std::to_string(i), "fs_read", {{"path", "plan.md"}, {"limit", 200}}});
        m.created_at = t0_of(i);
        if (auto st = repo::store_assistant_message_row(c, m); !st) return st;
      }
      return tx->commit();
    });
    if (!made) {
      std::fprintf(stderr, "setup: %s\n", made.error().text.c_str());
      std::abort();
    }
    f.cursor = {f.session, t0_of(kMessages / 2), "msg-" + std::to_string(kMessages / 2)};
    return f;
  }();
  return f;
}

// Wall time of the shell running `script` on the fixture's file.
double shell_seconds(const std::string& script) {
  auto path = fixture().dir / "script.sql";
  std::ofstream(path) << script;
  auto cmd = "sqlite3 '" + db::workspace_db_path(fixture().dir).string() + "' < '" + path.string() + "' > /dev/null";
  auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "sqlite3 shell failed: %s\n", cmd.c_str());
    return 0;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The shell's time for the statements alone: with them, less without them (start-up).
double shell_statement_seconds(const std::string& setup, const std::string& statements) {
  double best_with = 1e9, best_without = 1e9;
  for (int i = 0; i < 3; ++i) {
    best_with = std::min(best_with, shell_seconds(setup + statements));
    best_without = std::min(best_without, shell_seconds(setup));
  }
  return std::max(0.0, best_with - best_without);
}

std::string page_sql() {
  const auto& f = fixture();
  return "SELECT id, session_id, role, content_json, provider_metadata_json, created_at FROM assistant_messages "
         "WHERE session_id = '" +
         f.session + "' AND (created_at, rowid) < (" + std::to_string(f.cursor.created_at) +
         ", COALESCE((SELECT rowid FROM assistant_messages WHERE id = '" + f.cursor.message_id +
         "'), 9223372036854775807)) ORDER BY created_at DESC, rowid DESC LIMIT 101;\n";
}

void BM_MessagePage(benchmark::State& state) {
  auto& f = fixture();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto page = f.db->run_blocking(
        [&](db::Connection& c) { return repo::load_message_page_rows(c, f.session, f.cursor, 101); });
    if (!page) state.SkipWithError(page.error().text.c_str());
    rows = page ? page->size() : 0;
    benchmark::DoNotOptimize(page);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_MessagePage)->Repetitions(bench::rounds(5))->Unit(benchmark::kMicrosecond);

// The same statement through our connection, its columns read as text and not decoded:
// what the database layer itself adds to the shell's query.
void BM_MessagePageColumnsOnly(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto bytes = f.db->run_blocking([&](db::Connection& c) -> Result<std::size_t> {
      auto st = c.prepare(repo::message_page_before_sql());
      if (!st) return fail(st.error());
      st->bind_all(f.session, f.cursor.created_at, f.cursor.message_id, std::int64_t(101));
      std::size_t n = 0;
      for (;;) {
        auto more = st->step();
        if (!more) return fail(more.error());
        if (!*more) return n;
        for (int i = 0; i < 5; ++i)
          if (auto t = st->row().optional_text(i); t && *t) n += (*t)->size();
        n += static_cast<std::size_t>(*st->row().int64(5));
      }
    });
    if (!bytes) state.SkipWithError(bytes.error().text.c_str());
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_MessagePageColumnsOnly)->Repetitions(bench::rounds(5))->Unit(benchmark::kMicrosecond);

std::string new_reply() {
  auto& f = fixture();
  auto m = f.db->run_blocking([&](db::Connection& c) {
    return repo::insert_assistant_message(c, f.session, records::MessageRole::Assistant, {records::TextPart{""}},
                                          std::nullopt);
  });
  if (!m) std::abort();
  return m->id;
}

std::string delta(int i) { return "tok" + std::to_string(i % 100) + " "; }

void BM_StreamAppend(benchmark::State& state) {
  auto& f = fixture();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto id = new_reply();
    state.ResumeTiming();
    auto ok = f.db->run_blocking([&](db::Connection& c) -> Status {
      std::vector<records::ContentPart> content{records::TextPart{""}};
      auto& text = std::get<records::TextPart>(content[0]).text;
      auto s = repo::open_message_content_stream(c, id, repo::streamed_content_json(content));
      if (!s) return fail(s.error());
      for (int i = 0; i < n; ++i) {
        std::string piece = delta(i);
        text += piece;
        auto in_place = repo::append_streamed_text(c, *s, piece);
        if (!in_place) return fail(in_place.error());
        if (!*in_place)
          if (auto st = repo::write_streamed_content(c, *s, repo::streamed_content_json(content)); !st) return st;
      }
      return repo::store_assistant_message_content(c, id, content);
    });
    if (!ok) state.SkipWithError(ok.error().text.c_str());
  }
  state.counters["per_delta_us"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StreamAppend)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int n : bench::sizes<int>({kDeltas / 4, kDeltas})) b->Arg(n);
    })
    ->Iterations(bench::rounds(3))
    ->Unit(benchmark::kMillisecond);

void BM_WholeContentUpdate(benchmark::State& state) {
  auto& f = fixture();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto id = new_reply();
    state.ResumeTiming();
    auto ok = f.db->run_blocking([&](db::Connection& c) -> Status {
      std::vector<records::ContentPart> content{records::TextPart{""}};
      for (int i = 0; i < n; ++i) {
        std::get<records::TextPart>(content[0]).text += delta(i);
        auto m = repo::update_assistant_message_content(c, id, content);
        if (!m) return fail(m.error());
      }
      return {};
    });
    if (!ok) state.SkipWithError(ok.error().text.c_str());
  }
}
BENCHMARK(BM_WholeContentUpdate)->Arg(kDeltas)->Iterations(1)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        // Of repeated runs the fastest counts, as for the shell.
        double t = r.real_accumulated_time / static_cast<double>(r.iterations);
        auto [it, fresh] = seconds.try_emplace(r.run_name.str(), t);
        if (!fresh) it->second = std::min(it->second, t);
      }
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  bench::initialize(&argc, argv);
  auto& f = fixture();
  std::printf("session of %d messages in %s\n", kMessages, f.dir.c_str());

  std::string page_script;
  for (int i = 0; i < kShellPageRuns; ++i) page_script += page_sql();
  const double shell_page = shell_statement_seconds("", page_script) / kShellPageRuns;

  // The shell appends each delta with the whole-value UPDATE; its reply row is made first.
  auto shell_reply = new_reply();
  const std::string no_sync = "PRAGMA synchronous = NORMAL;\n";
  std::string stream_script;
  for (int i = 0; i < kDeltas; ++i)
    stream_script +=
        "UPDATE assistant_messages SET content_json = json_set(content_json, '$[0].text', "
        "json_extract(content_json, '$[0].text') || '" +
        delta(i) + "') WHERE id = '" + shell_reply + "';\n";
  const double shell_stream = shell_statement_seconds(no_sync, stream_script);

  bench::FailureNoting<RatioReporter> reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ours = [&](const std::string& name) {
    auto it = reporter.seconds.find(name);
    return it == reporter.seconds.end() ? 0.0 : it->second;
  };
  const std::string repeats = "/repeats:" + std::to_string(bench::rounds(5));
  const std::string iterations = "/iterations:" + std::to_string(bench::rounds(3));
  const double page = ours("BM_MessagePage" + repeats);
  const double columns = ours("BM_MessagePageColumnsOnly" + repeats);
  const double stream = ours("BM_StreamAppend/" + std::to_string(kDeltas) + iterations);
  const double stream_quarter = ours("BM_StreamAppend/" + std::to_string(kDeltas / 4) + iterations);
  const double whole = ours("BM_WholeContentUpdate/" + std::to_string(kDeltas) + "/iterations:1");
  if (page > 0 && shell_page > 0)
    std::printf("page of 100: ours %.1f us, sqlite3 shell %.1f us, ratio %.2fx (goal: at most 1.50x)\n", page * 1e6,
                shell_page * 1e6, page / shell_page);
  if (columns > 0 && shell_page > 0)
    std::printf("  of which the query and its columns: %.1f us, ratio %.2fx; the rest decodes the rows into records\n",
                columns * 1e6, columns / shell_page);
  if (stream > 0 && shell_stream > 0)
    std::printf("%d streamed deltas: in place %.1f ms, shell whole-value UPDATE %.1f ms, ratio %.2fx\n", kDeltas,
                stream * 1e3, shell_stream * 1e3, stream / shell_stream);
  if (whole > 0 && shell_stream > 0)
    std::printf("%d whole-content updates: ours %.1f ms, ratio to the shell %.2fx\n", kDeltas, whole * 1e3,
                whole / shell_stream);
  if (stream > 0 && stream_quarter > 0)
    std::printf("time per delta, %d vs %d deltas: %.2fx (1.00x: linear; 4.00x: quadratic)\n", kDeltas, kDeltas / 4,
                (stream / kDeltas) / (stream_quarter / (kDeltas / 4)));
  benchmark::Shutdown();
  f.db.reset();
  f.runtime->shutdown();
  std::error_code ec;
  std::filesystem::remove_all(f.dir, ec);
  return reporter.failed() ? 1 : 0;
}
