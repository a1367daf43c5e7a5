#pragma once
// Shared pieces of the provider tests: one stand-in model server per suite, draining a
// stream into printable items, a credential store that can be told to fail, and the
// checked-in golden request bodies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "assistant/providers/sse.hpp"
#include "assistant/providers/transport.hpp"
#include "platform/credential_store.hpp"
#include "support/model_server.hpp"
#include "support/run_sync.hpp"
#include "util/runtime.hpp"

namespace vexa::testing {

namespace ap = assistant::providers;

// A suite whose tests share one stand-in server, reset before each test.
class ModelServerSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto started = ModelServer::start();
    if (!started) {
      start_error_ = started.error().text;
      return;
    }
    server_ = new ModelServer(std::move(*started));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

 protected:
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << start_error_;
    ASSERT_TRUE(server_->reset());
  }
  ModelServer& server() { return *server_; }
  void script(const nlohmann::json& entries) { ASSERT_TRUE(server_->script(entries)); }
  nlohmann::json requests() {
    auto r = server_->requests();
    EXPECT_TRUE(r) << r.error();
    return r ? *r : nlohmann::json::array();
  }

  rt::Runtime runtime_{2, 2};

 private:
  static inline ModelServer* server_ = nullptr;
  static inline std::string start_error_;
};

// One item as a short text: "started", "text:Hi", "tool:id/name/{...}" (and " refused: why"),
// "error:...", ...
inline std::string describe_item(const ap::ProviderStreamItem& item) {
  namespace ev = ap::event;
  if (!item) return "failure:" + ap::fmt_provider_error(item.error());
  struct V {
    std::string operator()(const ev::Started&) const { return "started"; }
    std::string operator()(const ev::TextDelta& e) const { return "text:" + e.text; }
    std::string operator()(const ev::ThinkingDelta& e) const { return "thinking:" + e.text; }
    std::string operator()(const ev::ThinkingSignature& e) const { return "signature:" + e.signature; }
    std::string operator()(const ev::ToolCall& e) const {
      return "tool:" + e.id + "/" + e.name + "/" + e.arguments.dump() + (e.refused ? " refused: " + *e.refused : "");
    }
    std::string operator()(const ev::Done&) const { return "done"; }
    std::string operator()(const ev::Usage& e) const {
      auto n = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
      return fmt::format("usage:{}/{}/{}/{}", n(e.usage.input_tokens), n(e.usage.output_tokens),
                         n(e.usage.reasoning_tokens), n(e.usage.total_tokens));
    }
    std::string operator()(const ev::Error& e) const { return "error:" + e.message; }
    std::string operator()(const ev::Unfinished& e) const { return "unfinished:" + std::to_string(e.dropped_bytes); }
  };
  return std::visit(V{}, *item);
}

inline std::vector<std::string> describe_events(const std::vector<ap::ProviderStreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe_item(e));
  return out;
}

inline rt::Task<std::vector<std::string>> drain_task(std::unique_ptr<ap::ProviderEventStream> stream) {
  std::vector<std::string> out;
  while (auto item = co_await stream->next()) out.push_back(describe_item(*item));
  co_return out;
}

// Opens the stream and reads it to its end; a failure to open is the one item.
inline std::vector<std::string> stream_all(rt::Runtime& runtime, const ap::ProviderTransport& transport,
                                           const ap::ProviderConnection& connection, ap::ProviderChatRequest request) {
  auto opened = run_sync(runtime, transport.stream_chat(connection, std::move(request)));
  if (!opened) return {"open:" + ap::fmt_provider_error(opened.error())};
  return run_sync(runtime, drain_task(std::move(*opened)));
}

// Opens the stream and reads it to its first error (or its end), which ends the list.
inline std::vector<std::string> stream_to_error(rt::Runtime& runtime, const ap::ProviderTransport& transport,
                                                const ap::ProviderConnection& connection,
                                                ap::ProviderChatRequest request) {
  auto opened = run_sync(runtime, transport.stream_chat(connection, std::move(request)));
  if (!opened) return {"open:" + ap::fmt_provider_error(opened.error())};
  return run_sync(runtime, [](std::unique_ptr<ap::ProviderEventStream> stream) -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto item = co_await stream->next()) {
      out.push_back(describe_item(*item));
      if (out.back().starts_with("error:") || out.back().starts_with("failure:")) break;
    }
    co_return out;
  }(std::move(*opened)));
}

// A tool call whose argument text never ends (a model repeating itself inside a call): a
// kilobyte piece, until four times the bound went out.
inline nlohmann::json endless_tool_arguments() {
  return {{"arguments", std::string(1024, 'a')}, {"id", "call_endless"}, {"name", "fs_read"}};
}

// The in-memory store, with switches that make its calls fail.
class FlakyStore final : public platform::CredentialStore {
 public:
  bool fail_read = false;
  bool fail_write = false;
  bool fail_remove = false;
  std::shared_ptr<platform::CredentialStore> inner = platform::memory_store();

  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
    if (fail_read) return fail(ErrorKind::Other, "the keyring is locked");
    return inner->read(service, account);
  }
  Status write(std::string_view service, std::string_view account, std::string_view secret) override {
    if (fail_write) return fail(ErrorKind::Other, "the keyring is locked");
    return inner->write(service, account, secret);
  }
  Status remove(std::string_view service, std::string_view account) override {
    if (fail_remove) return fail(ErrorKind::Other, "the keyring is locked");
    return inner->remove(service, account);
  }
};

inline std::filesystem::path golden_provider_dir() {
  return std::filesystem::path(VEXA_SOURCE_DIR) / "tests" / "golden" / "providers";
}

// Compares `text` with tests/golden/providers/<name>; VEXA_UPDATE_GOLDEN=1 rewrites it.
inline void expect_golden(const std::string& name, const std::string& text) {
  const auto path = golden_provider_dir() / name;
  if (std::getenv("VEXA_UPDATE_GOLDEN")) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text << '\n';
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string golden = ss.str();
  if (!golden.empty() && golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(text, golden) << name;
}

}  // namespace vexa::testing
