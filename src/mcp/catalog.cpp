/*
 * Builds the list of known MCP servers from a constant table in the code. Each call returns a
 * fresh vector in table order, so a caller may change its copy without affecting later calls. What
 * differs between servers sits in the rows, while the values they share or derive are filled in by
 * the loop.
 */
#include "mcp/catalog.hpp"

namespace vexa::mcp {

std::vector<McpCatalogEntry> mcp_server_catalog() {
  // Field order here is the order of the strings in each row below; since all are plain C strings,
  // swapping two would still compile.
  struct Row {
    const char *id, *name, *category, *url, *description, *notes;
  };
  static constexpr Row kRows[] = {
      {"linear", "Linear", "Issues / project management", "https://mcp.linear.app/mcp",
       "Issues, projects, and product planning.", "Use the Streamable HTTP /mcp endpoint, not legacy /sse."},
      {"sentry", "Sentry", "Errors / observability", "https://mcp.sentry.dev/mcp",
       "Errors, issues, releases, and observability context.",
       "Official hosted server optimized for debugging workflows."},
      {"notion", "Notion", "Docs / knowledge base", "https://mcp.notion.com/mcp",
       "Workspace docs, pages, and knowledge base search.", "Use the Streamable HTTP /mcp endpoint, not legacy /sse."},
      {"miro", "Miro", "Whiteboard / collaboration", "https://mcp.miro.com",
       "Whiteboards, boards, diagrams, and collaborative planning.",
       "Official hosted MCP server; enterprise workspaces may require admin enablement."},
      {"lucid", "Lucid", "Diagramming / collaboration", "https://mcp.lucid.app/mcp",
       "Diagrams, whiteboards, docs, and visual collaboration.",
       "Official remote Streamable HTTP MCP server with OAuth."},
      {"whimsical", "Whimsical", "Visual workspace", "https://mcp.whimsical.com/mcp",
       "Boards, docs, wireframes, flowcharts, and visual workspaces.",
       "Official remote MCP server for Whimsical workspaces."},
      {"stripe", "Stripe", "Payments", "https://mcp.stripe.com",
       "Payments, customers, subscriptions, and account data.",
       "OAuth is preferred; API keys remain available through the custom path."},
      {"neon", "Neon", "Serverless Postgres", "https://mcp.neon.tech/mcp",
       "Serverless Postgres projects, branches, and database operations.",
       "OAuth operates on the personal account unless an org/project id is supplied."},
      {"buildkite", "Buildkite", "CI/CD", "https://mcp.buildkite.com/mcp",
       "CI pipelines, builds, jobs, annotations, and artifacts.",
       "Buildkite pre-sets short-lived read-only OAuth scopes."},
      {"netlify", "Netlify", "Deploy / hosting", "https://netlify-mcp.netlify.app/mcp",
       "Sites, deploys, builds, forms, and hosting configuration.",
       "Official hosted server for Netlify site management."},
  };
  std::vector<McpCatalogEntry> out;
  // The entry is filled by position, and its order differs from the row's: description comes
  // before category and url. Each entry gets "oauth", and its icon name is derived from the id, so
  // "linear" gives "mcp-catalog/linear.svg"; renaming an id therefore changes the icon it refers
  // to. The empty braces leave that field at its empty default.
  for (const auto& r : kRows)
    out.push_back({r.id,
                   r.name,
                   r.description,
                   r.category,
                   r.url,
                   "oauth",
                   std::string("mcp-catalog/") + r.id + ".svg",
                   {},
                   std::string(r.notes)});
  return out;
}

}  // namespace vexa::mcp
