// QBAgentServices.h — what handler changes ask of application sessions: the
// connection to the UI agent (_QBAgentGetConnection), which asks the user
// before the "http" scheme's default handler changes for a process that may
// not change it itself. Sessions installs its body from its QBBodies.h
// (Quaybell::Hooks<AgentServices>::install); until then there is no agent
// (null), and such a change answers -10822. Tests install a connection to a
// fake agent for a scope with qbtest::ScopedHooks.
#pragma once

#include "DWQ/DWQBase.h"
#include "tables/QBHooks.h"

namespace Quaybell {

struct AgentServices {
  // The connection to the UI agent (made and kept once; borrowed), or null.
  dwq_connection_t (*_QBAgentGetConnection)() = []() -> dwq_connection_t { return nullptr; };
};

inline const AgentServices& agentServices() noexcept { return Hooks<AgentServices>::get(); }

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::AgentServices, _QBAgentGetConnection);
