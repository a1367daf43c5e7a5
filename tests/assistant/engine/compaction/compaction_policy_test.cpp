/*
 * Checks the compaction policy's rules on histories built in memory, with no model or database.
 * The msg, summary and conversation builders feed the whole path: deciding whether a history is
 * due, choosing the window to summarise, rendering it as a transcript, and putting the summary in
 * place of what it covers. Further tests pin how error texts are classified, which failures call
 * for compaction and what the user is told. Most limits are tested on both sides, so a changed
 * threshold, cut marker or header length shows up as a difference in exact bytes.
 */
#include <gtest/gtest.h>

#include "assistant/engine/compaction/compaction_policy.hpp"

namespace vexa::assistant {
namespace compaction_policy_test {
namespace {

using records::AssistantMessage;
using records::MessageRole;

AssistantMessage msg(std::string id, MessageRole role, std::string text = "x") {
  AssistantMessage m;
  m.id = std::move(id);
  m.session_id = "s";
  m.role = role;
  m.content.push_back(records::TextPart{std::move(text)});
  return m;
}

// The System role alone does not make a summary; the "source" string in the metadata does. The
// window and history tests rely on this to tell it from an ordinary system message.
AssistantMessage summary(std::string id) {
  auto m = msg(std::move(id), MessageRole::System, "summary");
  m.provider_metadata = nlohmann::json{{"source", "vexa-compaction"}};
  return m;
}

// Even indexes are user messages and odd ones assistant messages, with ids "m0", "m1" and so on,
// so a test can work out a window's last id from its length. Tests that need tool results
// overwrite the role in place.
std::vector<AssistantMessage> conversation(std::size_t n, std::size_t text_size = 1) {
  std::vector<AssistantMessage> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(
        msg("m" + std::to_string(i), i % 2 ? MessageRole::Assistant : MessageRole::User, std::string(text_size, 'a')));
  return out;
}

TEST(CompactionPolicy, SummaryMessagesAreRecognisedOnlyByAStringSource) {
  EXPECT_TRUE(is_compaction_summary_message(summary("s1")));
  auto other = msg("o", MessageRole::System);
  // A source that is not a string must give false, not a JSON type error.
  other.provider_metadata = nlohmann::json{{"source", 7}};
  EXPECT_FALSE(is_compaction_summary_message(other));
  other.provider_metadata = nlohmann::json{{"source", "elsewhere"}};
  EXPECT_FALSE(is_compaction_summary_message(other));
  EXPECT_FALSE(is_compaction_summary_message(msg("p", MessageRole::User)));
}

TEST(CompactionPolicy, PartsRenderWithLimitedJson) {
  records::ToolResultPart big{"c1", nlohmann::json{{"blob", std::string(20000, 'z')}}, std::nullopt, std::nullopt};
  auto text = render_content_part_text(big, 4000, 8000);
  ASSERT_TRUE(text);
  // The limit covers the JSON alone: 15 bytes of frame, 8000 of JSON and the 14 of
  // "...[truncated]" make 8029. The marker comes on top of the limit here, unlike in the recent
  // history lines, where it counts within it.
  EXPECT_EQ(text->size(), std::string("[tool result: ]").size() + 8000 + 14);
  EXPECT_TRUE(text->ends_with("...[truncated]]"));

  EXPECT_FALSE(render_content_part_text(records::ThinkingPart{"deep", "sig"}, 4000, 8000));
  EXPECT_EQ(render_content_part_text(records::ImagePart{"i", "p", "image/png"}, 4000, 8000), "[image]");
  EXPECT_EQ(render_content_part_text(records::ToolUsePart{"c", "fs_read", {{"path", "a"}}}, 4000, 8000),
            R"([tool call: fs_read {"path":"a"}])");

  // A multibyte character is never cut.
  std::string euros;
  for (int i = 0; i < 10; ++i) euros += "\xE2\x82\xAC";
  // The opening quote takes one byte and each euro sign three, so a limit of 5 falls inside the
  // second sign. The cut moves back to byte 4, leaving the quote and one whole sign.
  EXPECT_EQ(limited_json(nlohmann::json(euros), 5), "\"\xE2\x82\xAC...[truncated]");

  std::vector<records::ContentPart> parts{records::TextPart{""}, records::ThinkingPart{"t", {}},
                                          records::TextPart{"b"}};
  // An empty text part still counts as an entry and brings its separator, while a thinking part
  // renders to no value and brings none: "" and "b" joined by a newline.
  EXPECT_EQ(render_content_parts_text(parts, 4000, 8000), "\nb");
}

TEST(CompactionPolicy, AutomaticCompactionNeedsFortyMessagesAndTheSize) {
  std::vector<tools::ToolDefinition> none;
  // 39 * (10000 + 16) = 390624 is far past the size bound, so only the message count can refuse
  // here.
  EXPECT_FALSE(should_auto_compact(conversation(39, 10000), none));
  auto forty = conversation(40, 2984);  // 40 * (2984 + 16) = 120000
  EXPECT_TRUE(should_auto_compact(forty, none));
  // One byte less gives 119999, which shows that the bound of 120000 is inclusive.
  forty[0].content = {records::TextPart{std::string(2983, 'a')}};
  EXPECT_FALSE(should_auto_compact(forty, none));

  // A leading summary is not counted; large tool schemas count.
  auto small = conversation(40);
  small.insert(small.begin(), summary("sum"));
  EXPECT_FALSE(should_auto_compact(small, none));
  // The forty short messages come to only 40 * 17 = 680, so the schema alone carries the estimate
  // over the bound.
  std::vector<tools::ToolDefinition> tools{{"t", "", nlohmann::json{{"d", std::string(120000, 'q')}}}};
  EXPECT_TRUE(should_auto_compact(small, tools));
  // Removes m0, not the summary at the front. Forty messages remain with the summary but only 39
  // without it, so the count refuses although the schema is still large.
  small.erase(small.begin() + 1);
  EXPECT_FALSE(should_auto_compact(small, tools));
}

TEST(CompactionPolicy, WindowSelection) {
  struct Case {
    const char* name;
    std::size_t messages;
    bool forced;
    // The number of messages the window takes from the start, or no value where no window is
    // expected. The numbers follow from keeping the newest 16: 40 - 16 = 24 and 50 - 16 = 34. A
    // forced window takes at least two, so 18 gives 2 and a history of two is covered whole.
    std::optional<std::size_t> covered;
  };
  for (const auto& c :
       {Case{"forced 1", 1, true, std::nullopt}, Case{"forced 2", 2, true, 2}, Case{"forced 18", 18, true, 2},
        Case{"forced 30", 30, true, 14}, Case{"auto 39", 39, false, std::nullopt}, Case{"auto 40", 40, false, 24},
        Case{"auto 50", 50, false, 34}}) {
    auto w = select_compaction_window(conversation(c.messages), c.forced);
    // Must stop the test on a mismatch, since the lines below dereference both optionals.
    ASSERT_EQ(w.has_value(), c.covered.has_value()) << c.name;
    if (!w) continue;
    EXPECT_EQ(w->messages.size(), *c.covered) << c.name;
    EXPECT_EQ(w->source_from_message_id, "m0") << c.name;
    // The range includes both ends: 24 covered messages run from m0 to m23.
    EXPECT_EQ(w->source_to_message_id, "m" + std::to_string(*c.covered - 1)) << c.name;
  }
}

TEST(CompactionPolicy, WindowKeepsToolResultsWithTheirCall) {
  // Cut at 24 lands on tool results of the assistant at 22: the window ends before it.
  auto h = conversation(40);
  h[22].role = MessageRole::Assistant;
  h[23].role = MessageRole::Tool;
  h[24].role = MessageRole::Tool;
  h[25].role = MessageRole::Tool;
  // The assistant at 22 is below the minimum, so the window grows past the results.
  auto w = select_compaction_window(h, false);
  ASSERT_TRUE(w);
  // The results fill 23 to 25, so the first cut that does not split them from their call, going
  // forward, is 26. The call and its results are then summarised together.
  EXPECT_EQ(w->messages.size(), 26u);

  auto g = conversation(42);
  // 42 - 16 = 26 falls in the middle of the three results. Stepping back to their call at 24 still
  // leaves a window long enough, so the call and its results all stay in the kept part.
  for (std::size_t i = 25; i <= 27; ++i) g[i].role = MessageRole::Tool;  // cut = 26
  g[24].role = MessageRole::Assistant;
  auto w2 = select_compaction_window(g, false);
  ASSERT_TRUE(w2);
  EXPECT_EQ(w2->messages.size(), 24u);  // ends before the assistant at 24

  auto tools_only = conversation(40);
  // Results run from index 1 to the end, so no later cut gets past them, and moving back leaves
  // too little to summarise.
  for (std::size_t i = 1; i < 40; ++i) tools_only[i].role = MessageRole::Tool;
  tools_only[0].role = MessageRole::User;
  EXPECT_FALSE(select_compaction_window(tools_only, false));

  // System messages that are not summaries are no candidates; a summary is.
  auto s = conversation(2);
  s.insert(s.begin(), msg("sys", MessageRole::System));
  s.insert(s.begin(), summary("sum"));
  auto w3 = select_compaction_window(s, true);
  ASSERT_TRUE(w3);
  EXPECT_EQ(w3->source_from_message_id, "sum");
  // The candidates are sum, m0 and m1, as the plain system message drops out. A forced window
  // takes two of them, and an earlier summary can be the first.
  EXPECT_EQ(w3->messages.size(), 3u - 1u);
}

TEST(CompactionPolicy, ApplyingACompaction) {
  auto h = conversation(5);
  h.insert(h.begin() + 3, summary("sum"));  // m0 m1 m2 sum m3 m4
  records::AssistantCompaction c;
  c.summary_message_id = "sum";
  c.source_to_message_id = "m1";
  // The summary is stored after messages it does not cover, so it has to move to the front.
  // Everything up to and including m1 goes, and the summary must not appear a second time at its
  // old place.
  auto out = apply_compaction_to_history(h, c);
  std::vector<std::string> ids;
  for (auto& m : out) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"sum", "m2", "m3", "m4"}));

  // Without its summary message a compaction must not drop anything, or the covered messages would
  // be lost with nothing in their place. The unrelated summary is still left out, so six stored
  // messages give five.
  c.summary_message_id = "gone";
  ids.clear();
  for (auto& m : apply_compaction_to_history(h, c)) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  EXPECT_EQ(apply_compaction_to_history(h, std::nullopt).size(), 5u);
}

TEST(CompactionPolicy, TranscriptIsShortenedPastItsBudget) {
  std::vector<AssistantMessage> w{msg("a", MessageRole::User, "hi"), msg("b", MessageRole::Assistant, "yo")};
  EXPECT_EQ(build_compaction_transcript(w),
            "Transcript to summarize:\n\n[user message a]\nhi\n\n[assistant message b]\nyo");

  // Builds one message whose rendered entry is exactly entries_size bytes. The head takes 17, so
  // 96000 leaves 95983 bytes of text. The size must be at least 17, or the unsigned subtraction
  // wraps.
  auto exact = [](std::size_t entries_size) {
    std::string head = "[user message a]\n";
    return std::vector<AssistantMessage>{msg("a", MessageRole::User, std::string(entries_size - head.size(), 'x'))};
  };
  EXPECT_TRUE(build_compaction_transcript(exact(96000)).starts_with("Transcript to summarize:\n\n"));
  // The budget covers the entries without the heading: 96000 bytes pass whole and one more changes
  // the heading and drops the middle. A single long message is cut too, not just whole messages
  // left out.
  auto cut = build_compaction_transcript(exact(96001));
  EXPECT_TRUE(cut.starts_with("Transcript to summarize. The middle was omitted"));
  EXPECT_NE(cut.find("\n\n[... middle omitted during compaction ...]\n\n"), std::string::npos);
}

TEST(CompactionPolicy, ContextLimitErrorsAndNotRateLimits) {
  // Matching ignores case, and wording matters: INPUT_TOO_LARGE counts, while the same words with
  // spaces are in the list below.
  for (const char* yes : {"prompt is too long: 204291 tokens > 200000 maximum", "PROMPT IS TOO LONG",
                          "error INPUT_TOO_LARGE", "This model's maximum context length is 8192 tokens",
                          "provider request failed: HTTP 400 Bad Request: input tokens exceed"})
    EXPECT_EQ(providers::error_kind_of_text(yes), ErrorKind::ContextWindowExceeded) << yes;
  // Rate limit texts also speak of tokens and limits, yet a shorter history is not their cure.
  // "too many tokens" beside rate_limit_error shows that the rate limit wins. The check leaves
  // open which other kind is set.
  for (const char* no :
       {"input too large", "connection refused", "",
        "provider request failed: HTTP 429 Too Many Requests: This request would exceed the rate limit for your "
        "organization of 40,000 input tokens per minute",
        "Rate limit reached for gpt-4o on tokens per min (TPM): Limit 30000, Used 29000, Requested 2000 (token limit)",
        "rate_limit_error: too many tokens"})
    EXPECT_NE(providers::error_kind_of_text(no), ErrorKind::ContextWindowExceeded) << no;
}

TEST(CompactionPolicy, ContextLimitFailureTexts) {
  EXPECT_EQ(format_context_limit_failure("The request", ErrorKind::ContextWindowExceeded, "prompt is too long",
                                         ContextCompactionOutcome::none_recorded()),
            "The request could not complete because the conversation context is too large for the provider's current "
            "turn limit. VEXA tried automatic compaction when possible. Run `/compact` or start a new thread, then "
            "retry.\n\nProvider error: prompt is too long");
  // A failed compaction changes the advice as well: its reason is quoted, and the user is sent to
  // a new thread instead of to `/compact`.
  EXPECT_EQ(format_context_limit_failure("Codex", ErrorKind::ContextWindowExceeded, "x",
                                         ContextCompactionOutcome::failed("boom")),
            "Codex could not complete because the conversation context is too large for the provider's current turn "
            "limit. Automatic compaction failed, so the history is unchanged: boom Compacting manually will most "
            "likely fail the same way; start a new thread to continue.\n\nProvider error: x");
  EXPECT_NE(format_context_limit_failure("S", ErrorKind::ContextWindowExceeded, "x",
                                         ContextCompactionOutcome::nothing_to_compact())
                .find("found nothing it could summarize"),
            std::string::npos);
  // By the kind: our own bound's text stands alone until a compaction was tried and failed;
  // the provider's gets the explanation whatever its words.
  const std::string ours = "Codex turn input exceeds the maximum length. Run `/compact` first.";
  EXPECT_EQ(format_context_limit_failure("Codex", ErrorKind::TooLarge, ours, ContextCompactionOutcome::none_recorded()),
            ours);
  EXPECT_NE(format_context_limit_failure("Codex", ErrorKind::TooLarge, ours, ContextCompactionOutcome::failed("boom")),
            ours);
  EXPECT_NE(format_context_limit_failure("S", ErrorKind::ContextWindowExceeded, "please run `/compact` now",
                                         ContextCompactionOutcome::none_recorded()),
            "please run `/compact` now");
}

// What a run may cure by compacting, by the kind its provider or CLI agent set where the
// answer was read.
TEST(CompactionPolicy, FailuresThatCallForCompaction) {
  EXPECT_TRUE(calls_for_compaction(ErrorKind::ContextWindowExceeded));
  EXPECT_TRUE(calls_for_compaction(ErrorKind::TooLarge));
  for (auto no : {ErrorKind::RateLimited, ErrorKind::ProviderStatus, ErrorKind::Other, ErrorKind::TimedOut})
    EXPECT_FALSE(calls_for_compaction(no)) << error_kind_name(no);
  // The same words give different answers below: a refusal with status 400 calls for compaction, a
  // request that failed does not. The way the error is built decides, not its text alone.
  auto refused =
      providers::ProviderError::refused(400, "HTTP 400 Bad Request: prompt is too long", "prompt is too long");
  EXPECT_TRUE(calls_for_compaction(refused));
  EXPECT_FALSE(calls_for_compaction(providers::ProviderError::request_failed("prompt is too long")));
}

TEST(CompactionPolicy, SmallRenderings) {
  // A given run id is used without the session; otherwise the session id and a further suffix name
  // the request.
  EXPECT_EQ(new_summary_request_run_id("s", "r1"), "compaction-r1");
  EXPECT_TRUE(new_summary_request_run_id("s", std::nullopt).starts_with("compaction-s-"));

  std::vector<records::ContentPart> parts{records::TextPart{"a"}, records::ImagePart{"i", "p", "m"},
                                          records::TextPart{"b"}};
  // The image leaves neither a placeholder nor an empty line, unlike in render_content_part_text,
  // which writes "[image]".
  EXPECT_EQ(join_text_parts(parts), "a\nb");

  records::ToolUsePart use{"c", "t", nlohmann::json(std::string(2000, 'y'))};
  auto brief = render_content_part_brief(use);
  ASSERT_TRUE(brief);
  // With its quotes the JSON is 2002 bytes and is brought down to 1200 in all, any cut marker
  // included, so the result is 15 + 1200 = 1215 bytes.
  EXPECT_EQ(brief->size(), std::string("[tool call: t ]").size() + 1200);

  auto long_msg = msg("l", MessageRole::User, "  " + std::string(7000, 'w') + "  ");
  auto block = render_history_message(long_msg);
  ASSERT_TRUE(block);
  // The outer spaces are trimmed first, then the body is held to 6000 bytes. The header comes on
  // top, which makes 6014.
  EXPECT_EQ(block->size(), std::string("user message:\n").size() + 6000);
  EXPECT_FALSE(render_history_message(msg("e", MessageRole::Assistant, "   ")));
  EXPECT_EQ(render_history_message(msg("t", MessageRole::Tool, " ok ")), "tool message:\nok");
}

TEST(CompactionPolicy, RecentHistoryLinesAreCutAtSixThousandBytes) {
  const std::string head = "user message:\n";  // 14 bytes
  std::vector<AssistantMessage> messages{
      msg("a", MessageRole::User, std::string(6000 - head.size(), 'a')),  // exactly 6000: kept
      msg("b", MessageRole::User, std::string(6001 - head.size(), 'b')),  // 6001: cut
      msg("c", MessageRole::User, std::string(5985 - head.size(), 'c') + "\xc3\xa9" + std::string(100, 'c')),
      msg("d", MessageRole::Assistant, "   "),  // renders to nothing
  };
  auto lines = render_recent_history_lines(messages);
  // Four messages give three lines: a blank message is left out, not kept as an empty line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], head + std::string(6000 - head.size(), 'a'));
  // Header and marker both count within the 6000 here, so text stops at 6000 - 14 = 5986. Being
  // one byte over therefore costs 15 bytes of the original.
  EXPECT_EQ(lines[1], head + std::string(5986 - head.size(), 'b') + "...[truncated]");
  EXPECT_EQ(lines[1].size(), 6000u);
  // The two-byte character straddles byte 5986: the cut falls before it.
  EXPECT_EQ(lines[2], head + std::string(5985 - head.size(), 'c') + "...[truncated]");
  EXPECT_TRUE(render_recent_history_lines({}).empty());
}

}  // namespace
}  // namespace compaction_policy_test
}  // namespace vexa::assistant
