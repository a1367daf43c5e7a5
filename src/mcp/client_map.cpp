/*
 * Keeps a connection and a tool list for each configured server and runs tool calls over them.
 * Discovery, retry and call preparation all reach a server through ensure_tools, which connects
 * and lists when needed and remembers a failure until it is cleared. map.mutex guards the table
 * and is held only for short lookups; each entry's gate lets one caller at a time start that
 * server. After waiting, the entry is looked up again, because sync_mcp_clients may have replaced
 * it. A call is first prepared against the table, then finished with its own hold on the
 * connection.
 */
#include "mcp/client_map.hpp"

#include <fmt/format.h>

#include "mcp/naming.hpp"
#include "mcp/stderr_tail.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vexa::mcp {

namespace {

constexpr std::string_view kLog = "vexa_lib::mcp::client";

// Order counts: the same entries in another order are a change. For headers that matters, as a
// later one replaces an earlier one of the same name. The reference is compared and not the secret
// behind it, so a new secret under an old reference goes unnoticed here.
bool same_vars(const std::vector<McpEnvVar>& a, const std::vector<McpEnvVar>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const McpEnvVar& x, const McpEnvVar& y) {
    return x.key == y.key && x.value == y.value && x.secret_ref == y.secret_ref && x.secret == y.secret;
  });
}

bool same_transport(const McpServerTransport& a, const McpServerTransport& b) {
  // Both must hold the same alternative before std::get is used on b, which would throw otherwise.
  if (a.index() != b.index()) return false;
  if (const auto* s = std::get_if<StdioTransport>(&a)) {
    const auto& t = std::get<StdioTransport>(b);
    return s->command == t.command && s->args == t.args && same_vars(s->env, t.env);
  }
  const auto& h = std::get<HttpTransport>(a);
  const auto& t = std::get<HttpTransport>(b);
  return h.url == t.url && same_vars(h.headers, t.headers);
}

bool same_auth(const McpServerAuth& a, const McpServerAuth& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<BearerTokenAuth>(&a)) return x->secret_ref == std::get<BearerTokenAuth>(b).secret_ref;
  if (const auto* x = std::get_if<OAuthAuth>(&a)) {
    const auto& y = std::get<OAuthAuth>(b);
    return x->credential_ref == y.credential_ref && x->authorization_server_issuer == y.authorization_server_issuer &&
           x->client_id == y.client_id && x->client_metadata_url == y.client_metadata_url && x->scopes == y.scopes;
  }
  // Reached when both hold the same alternative and it is neither bearer nor OAuth, so there are
  // no fields to compare.
  return true;
}

// Closes before letting go: a running tool call may share the client, and dropping this pointer
// alone would leave the connection open for it.
void release(McpClientEntry& e) {
  if (e.client) e.client->close();
  e.client.reset();
}

// Cuts to whole seconds, so 1500 ms reads as 1.
std::string seconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The entry of `id` while it is still the one `gate` belongs to. Under the mutex.
McpClientEntry* entry_of(McpClientMap& map, const std::string& id, const std::shared_ptr<rt::AsyncMutex>& gate) {
  // Gates are compared by address. An entry rebuilt under the same id has another gate, so a
  // caller that waited on the old one gets null and does not touch the new entry. The pointer is
  // good only while the mutex is held.
  auto it = map.table.find(id);
  return it != map.table.end() && it->second.gate == gate ? &it->second : nullptr;
}

// The command line of a stdio server as a user would type it, cut to a readable length.
std::string command_line(const StdioTransport& t) {
  std::string out;
  auto add = [&out](std::string_view word) {
    if (!out.empty()) out += ' ';
    // Words with blanks or shell characters are quoted, and so is an empty one, which would vanish
    // otherwise: npx, "my dir" and "" read as npx 'my dir' ''. The result is only for display.
    bool plain = !word.empty() && word.find_first_of(" \t'\"\\$`") == std::string_view::npos;
    if (plain) out += word;
    else out += "'" + std::string(word) + "'";
  };
  add(t.command);
  for (const auto& a : t.args) add(a);
  return readable_output_line(out, 160);
}

// What the server last wrote on stderr, as the failure message quotes it, once the stream
// has closed (a child that was killed or ended closes it at once) or a moment has passed.
Task<std::string> last_words(const std::shared_ptr<StderrTail>& tail) {
  if (!tail) co_return std::string();
  // The one-second sleep bounds the wait for a child that still runs and keeps its stream open, as
  // after a tool listing that timed out.
  co_await rt::first_of(rt::wait_cancelled(tail->ended()), rt::sleep_for(std::chrono::seconds(1)));
  auto line = tail->last_line();
  co_return line.empty() ? std::string("It wrote nothing on its standard error.")
                         : "Its last line on standard error: \u201c" + line + "\u201d.";
}

// Why a server did not start, in the words of the failure, with what did not answer and
// what to do next. `timed_out`: the limit passed before it answered.
Task<std::string> start_failure_text(const McpServerConfig& cfg, std::string failure, std::chrono::milliseconds limit,
                                     bool timed_out, const std::shared_ptr<StderrTail>& tail) {
  const auto* stdio = std::get_if<StdioTransport>(&cfg.transport);
  std::string words = stdio ? co_await last_words(tail) : std::string();
  // Completes the sentence the caller began: "Timed out after 30s connecting to MCP server `x`"
  // goes on with ": `npx srv` did not answer within 30 s." Other failures only get a closing full
  // stop, so that the advice can follow.
  if (timed_out) {
    std::string who = stdio ? "`" + command_line(*stdio) + "`" : std::get<HttpTransport>(cfg.transport).url;
    failure += fmt::format(": {} did not answer within {} s.", who, seconds(limit));
  } else if (!failure.empty() && failure.back() != '.') {
    failure += '.';
  }
  if (stdio)
    co_return fmt::format(
        "{} {} Check that the command starts the server when you run it in a terminal, then retry "
        "the server.",
        failure, words);
  // The network advice fits only a timeout; any other HTTP failure already names its cause and is
  // returned with just the full stop.
  if (timed_out) co_return failure + " Check the address and the network, then retry the server.";
  co_return failure;
}

// A client and the tail of the child process behind it, kept together so that later failures quote
// the right process. The tail is null for HTTP.
struct Connected {
  McpClientPtr client;
  std::shared_ptr<StderrTail> tail;
};

Task<Result<Connected>> connect_within_limit(McpClientMap& map, McpServerConfig cfg) {
  // A fresh tail for each attempt, so the quoted line cannot come from an earlier start.
  auto tail = std::holds_alternative<StdioTransport>(cfg.transport) ? std::make_shared<StderrTail>() : nullptr;
  auto sign_in = map.failures.sign_in_slot(cfg.id);
  // Two layers: an empty optional means the limit passed, a filled one holds the connect's own
  // Result. cfg is copied into the call because the failure text below still needs it.
  auto connected =
      co_await rt::with_timeout(connect_mcp_server(cfg, map.store, tail, std::move(sign_in)), map.connect_limit);
  if (connected && *connected) co_return Connected{std::move(**connected), tail};
  std::string failure = connected ? connected->error().text
                                  : fmt::format("Timed out after {}s connecting to MCP server `{}`",
                                                seconds(map.connect_limit), cfg.name);
  co_return fail(ErrorKind::Other,
                 co_await start_failure_text(cfg, std::move(failure), map.connect_limit, !connected, tail));
}

// Text of the content items a model reads: text items and embedded text resources.
std::string result_text(const nlohmann::json& content) {
  std::string out;
  if (!content.is_array()) return out;
  // Text pieces are joined with line breaks and other items are passed over: a text "a", an image
  // and a text "b" give "a\nb". An embedded resource without text adds nothing, not even an empty
  // line.
  for (const auto& item : content) {
    if (!item.is_object()) continue;
    std::string type = item.value("type", "");
    std::string text;
    if (type == "text" && item.contains("text") && item["text"].is_string()) {
      text = item["text"].get<std::string>();
    } else if (type == "resource" && item.contains("resource") && item["resource"].is_object()) {
      const auto& r = item["resource"];
      if (r.contains("text") && r["text"].is_string()) text = r["text"].get<std::string>();
    }
    if (text.empty()) continue;
    if (!out.empty()) out += '\n';
    out += text;
  }
  return out;
}

}  // namespace

// Hands out a copy, so the caller holds nothing inside the table after the lock is gone. These
// methods have a lock of their own and do not take map.mutex, so they may be called with or
// without it.
std::optional<std::string> McpConnectionFailures::of(const std::string& server_id) const {
  std::lock_guard guard(lock_);
  auto it = by_id_.find(server_id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

void McpConnectionFailures::set(const std::string& server_id, std::string error) {
  std::lock_guard guard(lock_);
  by_id_.insert_or_assign(server_id, std::move(error));
}

void McpConnectionFailures::clear(const std::string& server_id) {
  std::lock_guard guard(lock_);
  by_id_.erase(server_id);
  // The slot is emptied but stays in place, because open connections share it and must be able to
  // report a new need through it.
  if (auto it = sign_in_.find(server_id); it != sign_in_.end()) it->second->clear();
}

// Drops the slot itself as well. A connection of the old configuration may still write to the one
// it holds, but that is no longer read here.
void McpConnectionFailures::forget(const std::string& server_id) {
  std::lock_guard guard(lock_);
  by_id_.erase(server_id);
  sign_in_.erase(server_id);
}

std::shared_ptr<SignInSlot> McpConnectionFailures::sign_in_slot(const std::string& server_id) {
  std::lock_guard guard(lock_);
  // The first request for an id inserts a null pointer, which is filled right away; later requests
  // get the same slot, so successive connections of a server report to one place.
  auto& slot = sign_in_[server_id];
  if (!slot) slot = std::make_shared<SignInSlot>();
  return slot;
}

// Only looks: unlike sign_in_slot, it creates no slot for an unknown id.
std::optional<SignInNeed> McpConnectionFailures::sign_in_need(const std::string& server_id) const {
  std::lock_guard guard(lock_);
  auto it = sign_in_.find(server_id);
  if (it == sign_in_.end()) return std::nullopt;
  return it->second->get();
}

// The name and the update time count too, so an edit that leaves the transport alone still leads
// to a new connection.
bool same_mcp_server_config(const McpServerConfig& a, const McpServerConfig& b) {
  return a.id == b.id && a.name == b.name && a.created_at == b.created_at && a.updated_at == b.updated_at &&
         a.enabled == b.enabled && same_transport(a.transport, b.transport) && same_auth(a.auth, b.auth);
}

// Rebuilds the table from the configured list. With A and B in the table and A unchanged and C in
// the list, A moves over with its connection, C gets a fresh entry, and B is left behind and
// released. It takes no lock itself, while the other functions here touch the table under
// map.mutex.
void sync_mcp_clients(McpClientMap& map, const std::vector<McpServerConfig>& servers) {
  McpClientTable next;
  for (const auto& cfg : servers) {
    // Takes the entry out of the old table, so whatever remains there after the loop is no longer
    // configured.
    auto old = map.table.extract(cfg.id);
    McpClientEntry entry;
    bool keep = !old.empty() && same_mcp_server_config(old.mapped().config, cfg);
    if (keep) entry = std::move(old.mapped());
    else entry.config = cfg;
    // A changed configuration deserves a new start, so the failure remembered for the old one must
    // go. For a new id this does nothing.
    if (!keep) map.failures.forget(cfg.id);
    // With an id listed twice the last one wins. The second finds nothing left to extract, gets a
    // fresh entry, and the connection of the first is closed.
    if (auto dup = next.find(cfg.id); dup != next.end()) release(dup->second);
    next.insert_or_assign(cfg.id, std::move(entry));
    if (!old.empty() && !keep) release(old.mapped());
  }
  for (auto& [id, e] : map.table) {
    release(e);
    map.failures.forget(id);
  }
  map.table = std::move(next);
}

// Takes the tool by value so the schema can be moved out. A missing description gets a generic
// text, and a schema that is missing or not an object becomes an empty object.
McpToolDescriptor describe_mcp_tool(const std::string& server_id, nlohmann::json tool) {
  McpToolDescriptor d;
  d.server_id = server_id;
  d.name = tool.value("name", "");
  if (auto desc = tool.find("description"); desc != tool.end() && desc->is_string())
    d.description = desc->get<std::string>();
  else d.description = fmt::format("MCP tool `{}`", d.name);
  auto schema = tool.find("inputSchema");
  d.input_schema = schema != tool.end() && schema->is_object() ? std::move(*schema) : nlohmann::json::object();
  return d;
}

namespace {

// Tells the observer of one ensure call what the server is doing, at most once a state.
struct StartReport {
  // A reference, so the report must not outlive the observer; ensure_mcp_server_tools keeps both
  // in its own frame.
  const McpStartObserver& observe;
  std::string server_id;
  std::string server_name;  // empty until the entry was found
  bool started = false;

  void starting() {
    started = true;
    if (observe) observe({server_id, server_name, McpServerStartState::starting, std::nullopt});
  }
  // Ready is told only after starting was, so a cached tool list passes in silence. Unavailable is
  // told even without a start, for a disabled server or a remembered failure. An unknown id has no
  // name and reports nothing.
  void ended(const Result<std::vector<McpToolDescriptor>>& r) const {
    if (!observe || server_name.empty()) return;
    if (!r) observe({server_id, server_name, McpServerStartState::unavailable, r.error().text});
    else if (started) observe({server_id, server_name, McpServerStartState::ready, std::nullopt});
  }
};

// Runs in steps: a look at the entry under the mutex, the wait at the gate, a second look, then
// connect and list without the mutex, which is taken again only to store results. The gate stays
// held to the end, so callers behind it find the tools or the failure ready.
Task<Result<std::vector<McpToolDescriptor>>> ensure_tools(McpClientMap& map, const std::string& id,
                                                          StartReport& report) {
  std::shared_ptr<rt::AsyncMutex> gate;
  bool needs_start = false;
  {
    auto guard = co_await map.mutex.lock();
    auto it = map.table.find(id);
    if (it == map.table.end()) co_return fail(ErrorKind::NotFound, "MCP server not found: " + id);
    // Sharing the gate keeps it alive even if the entry is removed while this call waits.
    gate = it->second.gate;
    report.server_name = it->second.config.name;
    if (!it->second.config.enabled)
      co_return fail(ErrorKind::Other, "MCP server is disabled: " + it->second.config.name);
    // A server that failed to start is not waited for again until the user retries it or
    // its configuration changes (which makes a new entry without the failure).
    if (auto failed = map.failures.of(id)) co_return fail(ErrorKind::Other, std::move(*failed));
    const auto& client = it->second.client;
    // Good only for the report. Another caller may connect before the gate opens, so the real
    // decision is made after it.
    needs_start = !client || client->is_transport_closed();
  }
  // Said before the gate: a second caller waits there for the first one's connect.
  if (needs_start) report.starting();
  // Waited for only after the mutex was let go. The holder of the gate needs the mutex to store
  // its result, so waiting here with the mutex held would block both.
  auto gate_guard = co_await gate->lock();
  McpServerConfig cfg;
  McpClientPtr client;
  std::shared_ptr<StderrTail> tail;
  {
    auto guard = co_await map.mutex.lock();
    auto* e = entry_of(map, id, gate);
    if (!e) co_return fail(ErrorKind::NotFound, "MCP server not found: " + id);
    if (!e->config.enabled) co_return fail(ErrorKind::Other, "MCP server is disabled: " + e->config.name);
    // The start this call waited behind failed: its failure is this call's too.
    if (auto failed = map.failures.of(id)) co_return fail(ErrorKind::Other, std::move(*failed));
    // An empty list does not count as known: a server without tools is asked again on every call,
    // over the connection it already has.
    if (e->client && !e->client->is_transport_closed() && !e->tools.empty()) co_return e->tools;
    cfg = e->config;
    client = e->client;
    tail = e->stderr_tail;
  }
  std::string name = cfg.name;
  if (!client || client->is_transport_closed()) {
    auto connected = co_await connect_within_limit(map, cfg);
    if (!connected) {
      // Kept so that later calls fail at once with the same text and do not each wait out the
      // connect limit.
      map.failures.set(id, connected.error().text);
      co_return fail(connected.error());
    }
    client = std::move(connected->client);
    tail = std::move(connected->tail);
    // The old connection is released only once the new one is in place.
    McpClientPtr old;
    {
      auto guard = co_await map.mutex.lock();
      auto* e = entry_of(map, id, gate);
      // The server was removed or changed during the connect. No entry will own the new client, so
      // it is closed here.
      if (!e) {
        client->close();
        co_return fail(ErrorKind::NotFound, "MCP server not found: " + id);
      }
      // Only swapped under the mutex; the old connection is closed after the lock is released.
      old = std::exchange(e->client, client);
      e->stderr_tail = tail;
    }
    if (old) old->close();
  }
  auto listed = co_await rt::with_timeout(list_mcp_server_tools(*client), map.list_limit);
  if (!listed || !*listed) {
    std::string error =
        listed ? listed->error().text
               : co_await start_failure_text(cfg,
                                             fmt::format("Timed out after {}s listing tools for MCP server `{}`",
                                                         seconds(map.list_limit), name),
                                             map.list_limit, true, tail);
    // The new client stays in the entry, so a retry that finds it still open does not connect
    // again. Until then the remembered failure is checked first and keeps it from being used.
    map.failures.set(id, error);
    co_return fail(ErrorKind::Other, std::move(error));
  }
  // Clears the sign-in need as well, since a server that listed its tools has accepted the
  // connection.
  map.failures.clear(id);
  std::vector<McpToolDescriptor> tools;
  for (auto& t : **listed) tools.push_back(describe_mcp_tool(id, std::move(t)));
  {
    auto guard = co_await map.mutex.lock();
    // If the entry was replaced in the meantime, this caller still gets its tools but the new
    // entry does not inherit them.
    if (auto* e = entry_of(map, id, gate)) e->tools = tools;
  }
  co_return tools;
}

}  // namespace

Task<Result<std::vector<McpToolDescriptor>>> ensure_mcp_server_tools(McpClientMap& map, const std::string& id,
                                                                     McpStartObserver observe) {
  StartReport report{observe, id};
  auto r = co_await ensure_tools(map, id, report);
  // Reached on success and on an error Result; an exception, such as a cancel, passes by without
  // an end report.
  report.ended(r);
  co_return r;
}

Task<Result<std::vector<McpToolDescriptor>>> retry_mcp_server_start(McpClientMap& map, const std::string& id,
                                                                    McpStartObserver observe) {
  {
    auto guard = co_await map.mutex.lock();
    if (!map.table.contains(id)) co_return fail(ErrorKind::NotFound, "MCP server not found: " + id);
  }
  // Without this, ensure_tools would return the remembered failure and not try at all.
  map.failures.clear(id);
  co_return co_await ensure_mcp_server_tools(map, id, std::move(observe));
}

Task<std::vector<McpToolDefinition>> discover_mcp_tool_definitions(McpClientMap& map, std::vector<std::string> ids,
                                                                   McpStartObserver observe) {
  std::vector<McpToolDefinition> out;
  // prepare_mcp_tool_call derives the prefixes from its ids in the same way, so it needs the same
  // list for the names offered here to resolve.
  auto prefixes = session_server_prefixes(ids);
  for (const auto& [id, prefix] : prefixes) {
    auto tools = co_await ensure_mcp_server_tools(map, id, observe);
    // One server that fails costs only its own tools; the others are still offered.
    if (!tools) {
      log::warn(kLog, "Failed to discover MCP server tools server_id={} error={}", id, tools.error());
      continue;
    }
    for (auto& d : *tools) {
      std::string name = qualified_mcp_tool_name(prefix, d.name);
      // The first tool with a name wins, in the order of the prefixes, so a name in the result
      // stands for one tool.
      if (std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.name == name; })) {
        log::warn(kLog, "Duplicate MCP tool name dropped tool={} server_id={}", name, id);
        continue;
      }
      out.push_back({std::move(name), std::move(d.description), std::move(d.input_schema)});
    }
  }
  co_return out;
}

// Accepts a name with a server prefix, which points to one server, or a bare tool name, which must
// be found on exactly one of the session's servers. Either way the server may be started here, and
// the result holds the connection the call will use.
Task<Result<PreparedMcpToolCall>> prepare_mcp_tool_call(McpClientMap& map, const std::vector<std::string>& ids,
                                                        std::string tool_name, nlohmann::json arguments) {
  PreparedMcpToolCall call;
  auto prefixes = session_server_prefixes(ids);
  if (auto parsed = parse_mcp_tool_name(tool_name)) {
    // Searched only among the session's own servers, so a configured server that was not selected
    // cannot be reached by spelling out its prefix.
    auto match =
        std::find_if(prefixes.begin(), prefixes.end(), [&](const auto& p) { return p.second == parsed->first; });
    if (match == prefixes.end())
      co_return fail(ErrorKind::Other, fmt::format("MCP tool `{}` is not allowed for this session", tool_name));
    auto tools = co_await ensure_mcp_server_tools(map, match->first);
    if (!tools) co_return fail(tools.error());
    if (std::none_of(tools->begin(), tools->end(), [&](const auto& d) { return d.name == parsed->second; }))
      co_return fail(ErrorKind::Other,
                     fmt::format("MCP server `{}` does not expose tool `{}`", match->first, parsed->second));
    call.server_id = match->first;
    call.tool_name = parsed->second;
    call.qualified_name = tool_name;
  } else {
    std::vector<std::string> offering;
    for (const auto& [id, prefix] : prefixes) {
      auto tools = co_await ensure_mcp_server_tools(map, id);
      // Fails here instead of skipping the server: without its list nobody can tell whether the
      // bare name is unique.
      if (!tools) co_return fail(tools.error());
      if (std::any_of(tools->begin(), tools->end(), [&](const auto& d) { return d.name == tool_name; }))
        offering.push_back(id);
    }
    if (offering.empty()) co_return fail(ErrorKind::Other, "Unknown external MCP tool: " + tool_name);
    if (offering.size() > 1) {
      std::string list;
      for (const auto& id : offering) list += (list.empty() ? "" : ", ") + id;
      co_return fail(
          ErrorKind::Other,
          fmt::format("Ambiguous MCP tool `{}`: available on multiple selected servers ({})", tool_name, list));
    }
    call.server_id = offering.front();
    // Always found, because the offering ids were taken from this same list.
    auto prefix =
        std::find_if(prefixes.begin(), prefixes.end(), [&](const auto& p) { return p.first == call.server_id; });
    // Built before the next line moves tool_name away.
    call.qualified_name = qualified_mcp_tool_name(prefix->second, tool_name);
    call.tool_name = std::move(tool_name);
  }
  // Null leaves the arguments unset, and the request then has no arguments key. Any other
  // non-object is refused; the dump replaces invalid UTF-8, which would otherwise make it throw.
  if (arguments.is_object()) call.arguments = std::move(arguments);
  else if (!arguments.is_null())
    co_return fail(ErrorKind::Other, "MCP tool arguments must be a JSON object, got " +
                                         arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // The table may have changed since the tools were listed, so the server is looked up once more.
  // The copied pointer keeps the client object alive after the lock is gone, though a sync can
  // still close it.
  auto guard = co_await map.mutex.lock();
  auto it = map.table.find(call.server_id);
  if (it == map.table.end()) co_return fail(ErrorKind::NotFound, "MCP server not found: " + call.server_id);
  if (!it->second.client) co_return fail(ErrorKind::Other, "MCP server not connected: " + it->second.config.name);
  call.client = it->second.client;
  co_return call;
}

// Needs no map and holds no lock, so a slow tool does not keep others from using the table.
// Progress goes only to the debug log.
Task<Result<nlohmann::json>> finish_mcp_tool_call(PreparedMcpToolCall call) {
  std::string tool = call.tool_name;
  auto on_progress = [tool](const ProgressNotification& p) {
    log::debug(kLog, "MCP tool call progress tool_name={} progress_token={} progress={} total={} message={}", tool,
               p.progress_token.dump(), p.progress.dump(), p.total.dump(), p.message);
  };
  auto result = co_await call.client->call_tool(call.tool_name, std::move(call.arguments), on_progress);
  if (!result)
    co_return fail(ErrorKind::Other, fmt::format("Failed to call MCP tool `{}`: {}", call.tool_name, result.error()));
  // An answer needs at least one of the two fields to count as a tool result. A tool that reports
  // its own failure still passes, with isError set in the returned object.
  if (!result->is_object() || (!result->contains("content") && !result->contains("structuredContent")))
    co_return fail(ErrorKind::Other, fmt::format("MCP server returned a non-tool response for `{}`", call.tool_name));
  co_return build_mcp_tool_result(call.server_id, call.tool_name, call.qualified_name, *result);
}

// Owns ids in its frame, because prepare_mcp_tool_call only refers to them while it waits for
// servers.
Task<Result<nlohmann::json>> run_mcp_tool_call(McpClientMap& map, std::vector<std::string> ids, std::string tool_name,
                                               nlohmann::json arguments) {
  auto call = co_await prepare_mcp_tool_call(map, ids, std::move(tool_name), std::move(arguments));
  if (!call) co_return fail(call.error());
  co_return co_await finish_mcp_tool_call(std::move(*call));
}

nlohmann::json build_mcp_tool_result(const std::string& server_id, const std::string& tool_name,
                                     const std::string& qualified_name, const nlohmann::json& result) {
  // Tests contains before each read, as operator[] on a const object requires the key to exist.
  // Content that is not an array becomes an empty one.
  nlohmann::json content =
      result.contains("content") && result["content"].is_array() ? result["content"] : nlohmann::json::array();
  nlohmann::json out;
  out["serverId"] = server_id;
  out["toolName"] = tool_name;
  out["qualifiedToolName"] = qualified_name;
  // Only a real boolean true counts; the string "true" or a number gives false.
  out["isError"] = result.contains("isError") && result["isError"].is_boolean() && result["isError"].get<bool>();
  out["structuredContent"] = result.contains("structuredContent") ? result["structuredContent"] : nlohmann::json();
  // Read before the next line moves content away.
  out["text"] = result_text(content);
  out["content"] = std::move(content);
  return out;
}

}  // namespace vexa::mcp
