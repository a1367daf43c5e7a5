// An error keeps its kind wherever it goes: it is never made from a text alone.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "util/result.hpp"

namespace vexa {
namespace {

static_assert(!std::is_constructible_v<Error, std::string>);
static_assert(!std::is_constructible_v<Error, const char*>);
static_assert(!std::is_convertible_v<std::string, Error>);
// Turns the question whether fail() accepts a single S into a compile-time bool: a call that does
// not compile makes the concept false instead of breaking the build.
template <class S>
concept fails_with = requires(S s) { fail(s); };
template <class R>
concept fails_with_its_text = requires(R r) { fail(r.error().text); };
static_assert(!fails_with<std::string>);
static_assert(!fails_with<const char*>);
static_assert(fails_with<Error>);
static_assert(!fails_with_its_text<Result<int>>);
static_assert(!std::is_constructible_v<Result<int>, std::unexpected<std::string>>);

Result<int> missing() { return fail(ErrorKind::NotFound, "Thing not found: 7", 404); }

Status passed_on() {
  auto r = missing();
  // The Error itself is joined, not its text, so the sum still carries NotFound and 404 and only
  // the words grow. Joining r.error().text would give a plain string, which fail() does not take.
  if (!r) return fail("While looking: " + r.error() + " (again)");
  return {};
}

TEST(Error, WordsAddedAroundItKeepItsKindAndStatus) {
  auto s = passed_on();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), (Error{ErrorKind::NotFound, "While looking: Thing not found: 7 (again)", 404}));
  EXPECT_EQ(fmt::format("[{}]", s.error()), "[While looking: Thing not found: 7 (again)]");
}

}  // namespace
}  // namespace vexa
