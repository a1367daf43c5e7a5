// Temporaries passed into co_await: the operand of a conditional and defaulted class-type
// arguments must reach the coroutine intact and be destroyed exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/run_sync.hpp"
#include "util/runtime.hpp"

namespace vexa {
namespace coroutine_arguments_test {
namespace {

using nlohmann::json;

// Counts constructions and destructions, and notes a destruction of an object that is not
// alive (destroyed twice, or never constructed).
struct Counted {
  struct Tally {
    std::mutex mutex;
    std::set<const Counted*> alive;
    int constructed = 0;
    int destroyed = 0;
    int bad_destructions = 0;
  };
  static Tally& tally() {
    static Tally t;
    return t;
  }

  explicit Counted(std::string v) : value(std::move(v)) { enter(); }
  Counted(const Counted& o) : value(o.value) { enter(); }
  Counted(Counted&& o) noexcept : value(std::move(o.value)) { enter(); }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) = default;
  ~Counted() {
    auto& t = tally();
    std::lock_guard l(t.mutex);
    ++t.destroyed;
    if (t.alive.erase(this) == 0) ++t.bad_destructions;
  }

  std::string value;

 private:
  void enter() {
    auto& t = tally();
    std::lock_guard l(t.mutex);
    ++t.constructed;
    t.alive.insert(this);
  }
};

struct TallyCheck {
  TallyCheck() {
    auto& t = Counted::tally();
    std::lock_guard l(t.mutex);
    t.alive.clear();
    t.constructed = t.destroyed = t.bad_destructions = 0;
  }
  void expect_balanced() {
    auto& t = Counted::tally();
    std::lock_guard l(t.mutex);
    EXPECT_EQ(t.bad_destructions, 0);
    EXPECT_EQ(t.constructed, t.destroyed);
    EXPECT_TRUE(t.alive.empty());
  }
};

// Long enough to live on the heap: a second destruction frees it twice.
const std::string kLong(64, 'x');

// Each callee suspends, so its frame resumes on a runtime thread after the caller's
// full-expression would have ended in a plain call.
rt::Task<std::string> take_counted(Counted c) {
  co_await rt::sleep_for(std::chrono::milliseconds(1));
  co_return c.value;
}

rt::Task<std::string> take_json(json params) {
  co_await rt::sleep_for(std::chrono::milliseconds(1));
  co_return params.is_null() ? std::string("null") : params.value("cursor", std::string());
}

// Defaulted with `= {}`.
struct Options {
  std::string root = std::string(48, 'r');
  Counted tag{std::string(48, 't')};
  json extra = json::object();
};

rt::Task<std::string> take_defaults(std::string name = std::string(48, 'd'), Options options = {}) {
  co_await rt::sleep_for(std::chrono::milliseconds(1));
  co_return name + "|" + options.root + "|" + options.tag.value + "|" + options.extra.dump();
}

TEST(CoroutineArguments, ConditionalTemporaryArrivesIntactAndDiesOnce) {
  rt::Runtime runtime(2, 1);
  TallyCheck check;
  std::vector<std::string> got;
  testing::run_sync(runtime, [&]() -> rt::Task<void> {
    Counted kept(kLong + "-kept");
    const json params{{"cursor", kLong + "-page2"}};
    for (bool pick : {true, false}) {
      got.push_back(co_await take_counted(pick ? kept : Counted(kLong + "-fresh")));
      got.push_back(co_await take_json(pick ? params : json()));
    }
    // The lvalues the copies came from are untouched.
    EXPECT_EQ(kept.value, kLong + "-kept");
    EXPECT_EQ(params["cursor"], kLong + "-page2");
  }());
  EXPECT_EQ(got, (std::vector<std::string>{kLong + "-kept", kLong + "-page2", kLong + "-fresh", "null"}));
  check.expect_balanced();
}

TEST(CoroutineArguments, DefaultedClassArgumentsArriveIntactAndDieOnce) {
  rt::Runtime runtime(2, 1);
  TallyCheck check;
  std::vector<std::string> got;
  testing::run_sync(runtime, [&]() -> rt::Task<void> {
    got.push_back(co_await take_defaults());
    got.push_back(co_await take_defaults(std::string("given")));
    got.push_back(co_await take_defaults(std::string("given"),
                                         Options{std::string("own"), Counted(std::string("tag")), json::array()}));
  }());
  const std::string d(48, 'd'), r(48, 'r'), t(48, 't');
  EXPECT_EQ(got, (std::vector<std::string>{d + "|" + r + "|" + t + "|{}", "given|" + r + "|" + t + "|{}",
                                           "given|own|tag|[]"}));
  check.expect_balanced();
}

}  // namespace
}  // namespace coroutine_arguments_test
}  // namespace vexa
