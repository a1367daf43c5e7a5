// The files the page loads, through a real `vexa --headless`.
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"

namespace vexa {
namespace {

using testing::TempDir;
using testing::VexaProcess;

TEST(PageCapabilities, ProviderLogosAndBrandIconsAreServedAsImages) {
  TempDir dir;
  auto vexa = VexaProcess::start(dir / "home");
  ASSERT_TRUE(vexa) << vexa.error();
  auto& v = **vexa;
  // Any other status than 200 here means that the server does not serve the page, so the test
  // stops before it asks for images.
  auto page = v.get("/");
  ASSERT_EQ(page.status, 200);
  // This check comes before the first image is asked for, so a build with the placeholder page is
  // skipped and not failed.
  if (page.body.find("The interface bundle was not built") != std::string::npos)
    GTEST_SKIP() << "built with the placeholder page";

  const char* ids[] = {"anthropic", "claude-code", "codex", "custom-anthropic", "custom-openai", "deepseek",
                       "litellm", "lmstudio", "minimax", "ollama", "openai", "opencode", "openrouter",
                       "perplexity", "vllm", "zai"};
  std::vector<std::string> paths;
  for (const char* id : ids) paths.push_back(std::string("/provider-catalog/") + id + ".svg");
  // `vllm` is not among the five ids asked for a dark variant, and its dark path is the missing
  // one below.
  for (const char* id : {"anthropic", "codex", "lmstudio", "ollama", "opencode"})
    paths.push_back(std::string("/provider-catalog/") + id + "-dark.svg");
  for (const char* icon : {"claude", "gemini", "openai", "opencode", "codex"})
    paths.push_back(std::string("/icons/") + icon + ".svg");
  for (const auto& path : paths) {
    auto r = v.get(path);
    EXPECT_EQ(r.status, 200) << path;
    // The status alone proves nothing, because a path with no file also answers 200, with the
    // page; the first bytes tell the two apart.
    EXPECT_TRUE(r.body.starts_with("<svg")) << path << " answered " << r.body.substr(0, 60);
  }
  // A logo that does not exist is the page, which an image cannot show: the letter tile.
  auto missing = v.get("/provider-catalog/vllm-dark.svg");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, page.body);
}

}  // namespace
}  // namespace vexa
