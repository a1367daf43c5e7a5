/*
 * Adapts the CLI agents to the provider transport interface for work outside a live turn: a fixed
 * model list and a one-shot summary. A CliKind is used as an index into cli_protocols() and made
 * from one, so the enum's numbers and the table's order must stay the same. Plain chat, and a
 * summary with tools or images, come back as a not-implemented error through the returned task.
 */
#include "assistant/providers/cli.hpp"

#include "assistant/providers/cli_host.hpp"
#include "util/runtime.hpp"

namespace vexa::assistant::providers {
namespace {

class CliTransport final : public ProviderTransport {
 public:
  explicit CliTransport(CliKind kind) : kind_(kind) {}

  std::string_view protocol_id() const override { return cli_protocols()[static_cast<std::size_t>(kind_)].id; }
  ProtocolFamily protocol_family() const override { return ProtocolFamily::Custom; }

  Task<ProviderModels> list_models(const ProviderConnection&) const override { return static_models(protocol_id()); }

  Task<OpenedStream> stream_chat(const ProviderConnection&, ProviderChatRequest) const override {
    return not_implemented();
  }

  // The summarizer sees nothing of the workspace: the conversation comes on its input.
  Task<OpenedStream> complete(const ProviderConnection& connection, ProviderChatRequest request,
                              std::optional<std::string>) const override {
    // Images may sit on the request itself or inside its messages, so both are looked at before a
    // process is started.
    bool has_image = !request.images.empty();
    for (const auto& m : request.messages)
      for (const auto& p : m.content) has_image = has_image || std::holds_alternative<records::ImagePart>(p);
    if (!request.tools.empty() || has_image) return not_implemented();
    return summarize_with_cli(kind_, connection, std::move(request));
  }

 private:
  // The view may be read after the caller has returned, which holds because the ids are literals
  // in a static table.
  static Task<ProviderModels> static_models(std::string_view id) {
    auto models = cli_protocol_models(id);
    if (!models) co_return std::unexpected(ProviderError::not_configured());
    co_return std::move(*models);
  }
  static Task<OpenedStream> not_implemented() { co_return std::unexpected(ProviderError::not_implemented()); }

  CliKind kind_;
};

}  // namespace

std::optional<CliKind> cli_kind_of(std::string_view protocol_id) {
  const auto& all = cli_protocols();
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].id == protocol_id) return static_cast<CliKind>(i);
  return std::nullopt;
}

std::unique_ptr<ProviderTransport> new_cli_transport(CliKind kind) { return std::make_unique<CliTransport>(kind); }

}  // namespace vexa::assistant::providers
