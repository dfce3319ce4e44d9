#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace corvane::relay {

// The MCP revisions the relay speaks to AI clients. The device always speaks the oldest; the
// relay translates its answers for a client of a later revision. The first four have sessions
// (initialize); 2026-07-28 is stateless: every request names its revision in its _meta.
enum class Revision : std::uint8_t {
  r2024_11_05,
  r2025_03_26,
  r2025_06_18,
  r2025_11_25,
  r2026_07_28
};

inline constexpr std::array<Revision, 4> kSessionRevisions = {
    Revision::r2024_11_05, Revision::r2025_03_26, Revision::r2025_06_18, Revision::r2025_11_25};
inline constexpr Revision kNewestSessionRevision = Revision::r2025_11_25;
inline constexpr Revision kStatelessRevision = Revision::r2026_07_28;

// The _meta keys of the stateless revision.
inline constexpr std::string_view kProtocolVersionMeta = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kServerInfoMeta = "io.modelcontextprotocol/serverInfo";

std::string_view revision_name(Revision revision);
// The revision named exactly by text (any of the five); nullopt for any other text.
std::optional<Revision> parse_revision(std::string_view text);

// The revision an initialize request settles on: the one its "protocolVersion" asks for when
// the relay speaks it, otherwise the newest.
Revision negotiate_revision(const Json& initialize_request);

// The result of initialize at a revision, as JSON text. At the oldest revision these are the
// agent's own bytes. offers_tasks false: tasks are left out even where the revision has them.
std::string initialize_result_text(Revision revision, bool offers_tasks = true);

// The tools/list result (the device's, as JSON text) as a client of revision reads it: titles
// and annotations of the tools the relay knows, output schemas where results are structured.
// Tools it does not know pass unchanged. nullopt: keep the device's text (the oldest revision,
// or a result that is not a tool list).
std::optional<std::string> translate_tools_list(std::string_view result_text, Revision revision,
                                                bool offers_tasks = true);

// Whether a session of revision may run tool calls as tasks (tasks/get, tasks/result,
// tasks/cancel, tasks/list), and which tools do: the one whose calls can outlast any client's
// wait.
bool runs_tasks(Revision revision);
bool runs_as_task(std::string_view tool);

// The name of the tool a tools/call request calls; empty when there is none.
std::string called_tool(const Json& request);
// What the Mcp-Name header of a stateless request of method must name (its tool, prompt or
// resource; empty when the body names none); nullopt for a method that names nothing.
std::optional<std::string> named_target(std::string_view method, const Json& request);

// The result of a tools/call of tool (the device's, as JSON text) at revision: a successful
// result of a tool with an output schema gains structuredContent parsed from its text, which
// stays. nullopt: keep the device's text.
std::optional<std::string> translate_call_result(std::string_view tool,
                                                 std::string_view result_text, Revision revision);
// Whether translate_call_result may change a result of tool at a session revision (not the
// stateless one, which changes every result).
bool result_gains_structure(std::string_view tool, Revision revision);

// The stateless revision.

// The result of server/discover, as JSON text.
std::string discover_result_text();
// A result the relay makes itself (e.g. ping's empty object) or the device's, as a stateless
// client reads it: "resultType" "complete" and the server's identity in its _meta. nullopt for
// text that is not a JSON object.
std::optional<std::string> stateless_result_text(std::string_view result_text);
// The _meta protocol version of a request; nullopt when it names none (not a string either).
std::optional<std::string> meta_protocol_version(const Json& request);
// The request as the device takes it: without the stateless _meta the agent does not know.
void strip_stateless_meta(Json& request);

}  // namespace corvane::relay
