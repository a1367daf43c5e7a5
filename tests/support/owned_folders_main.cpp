// Makes the folders a VEXA process keeps beside other processes' (a CLI turn's, with its
// MCP configuration, a summarizer's, a sandbox's) in the runtime folder given, and a CLI
// agent's layer in the layers folder given, prints each on a line of its own, and holds
// them until its input ends or it is killed.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/paths.hpp"
#include "config/scratch.hpp"
#include "util/fs.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  ::setenv("XDG_RUNTIME_DIR", argv[1], 1);
  namespace config = vexa::config;
  auto root = config::private_files_dir();
  if (auto st = vexa::ensure_private_dir(root, vexa::Links::Refuse); !st) {
    std::fprintf(stderr, "%s\n", st.error().text.c_str());
    return 1;
  }
  auto turn = config::make_owned_folder(root, "turn");
  auto summary = config::make_owned_folder(root, "summary");
  auto sandbox = config::make_owned_folder(config::sandbox_folders_base(), config::kSandboxFolderKind);
  auto layer = config::make_owned_folder(argv[2], config::kAgentLayerKind);
  for (const auto* made : {&turn, &summary, &sandbox, &layer})
    if (!*made) {
      std::fprintf(stderr, "%s\n", made->error().text.c_str());
      return 1;
    }
  // A CLI agent's layer as its overlay leaves it: the work folder unreadable even to us.
  std::error_code ec;
  std::filesystem::create_directories(*layer / "0" / "upper", ec);
  std::filesystem::create_directories(*layer / "0" / "work" / "work", ec);
  if (ec || vexa::write_file_atomically(*layer / "0" / "upper" / "auth.json", *layer / "0" / "upper" / "auth.json.tmp",
                                        R"({"token":"secret"})"))
    return 1;
  std::filesystem::permissions(*layer / "0" / "work" / "work", std::filesystem::perms::none, ec);
  if (vexa::write_file_atomically(*turn / "mcp.json", *turn / "mcp.json.tmp",
                                  R"({"mcpServers":{"vexa":{"headers":{"Authorization":"Bearer secret"}}}})"))
    return 1;
  std::printf("%s\n%s\n%s\n%s\n", turn->c_str(), summary->c_str(), sandbox->c_str(), layer->c_str());
  std::fflush(stdout);
  for (int c; (c = std::getchar()) != EOF;) {
  }
  return 0;
}
