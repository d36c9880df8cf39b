/*
 * Defines the two shared provider objects for the panel flag and the shown conversation.
 */
#include "agents/agent_panels.h"

namespace kv {

const NotifierProvider<AgentsPanelOpen> agentsPanelOpenProvider{QStringLiteral("agentsPanelOpenProvider")};
const NotifierProvider<TranscriptState> transcriptStateProvider{QStringLiteral("transcriptStateProvider")};

} // namespace kv
