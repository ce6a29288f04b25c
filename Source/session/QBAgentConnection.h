// QBAgentConnection.h — the connections to the UI agent (exported in
// Quaybell/session/QBAgentConnection.h).
#pragma once

#include "Quaybell/session/QBAgentConnection.h"
