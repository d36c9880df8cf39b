#include "agents/agent_panels.h"

namespace kv {

const NotifierProvider<AgentsPanelOpen> agentsPanelOpenProvider{QStringLiteral("agentsPanelOpenProvider")};
const NotifierProvider<TranscriptPanel> transcriptPanelProvider{QStringLiteral("transcriptPanelProvider")};

} // namespace kv
