// Detection finds exactly the CLI agents on the PATH.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "assistant/providers/cli_host.hpp"
#include "support/temp_dir.hpp"

namespace vexa::assistant::providers {
namespace detection_test {
namespace {

TEST(CliDetection, FindsExactlyTheAgentsOnThePath) {
  vexa::testing::TempDir bin;
  for (const char* name : {"claude", "opencode", "not-an-agent"}) {
    std::ofstream(bin / name) << "#!/bin/sh\n";
    ::chmod((bin / name).c_str(), 0755);
  }
  // Present but not executable: not installed.
  std::ofstream(bin / "codex") << "#!/bin/sh\n";
  // PATH becomes the temporary directory alone, so an agent installed on the machine that runs the
  // test cannot slip into the result.
  vexa::testing::ScopedEnv path("PATH", bin.path().string());

  // The reported id can differ from the executable: the file `claude` gives "claude-code". The
  // vector comparison fixes the order too, and leaves no room for `not-an-agent`, which is
  // executable as well.
  EXPECT_EQ(detect_cli_protocols(), (std::vector<std::string>{"claude-code", "opencode"}));
  auto codex = detect_ai_provider(config::CodexProvider{});
  EXPECT_FALSE(codex.available);
  EXPECT_EQ(codex.error, "Command 'codex' not found. Please install OpenAI Codex.");
  auto claude = detect_ai_provider(config::ClaudeProvider{});
  EXPECT_TRUE(claude.available);
  EXPECT_EQ(claude.command, "claude");
}

}  // namespace
}  // namespace detection_test
}  // namespace vexa::assistant::providers
