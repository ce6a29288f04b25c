// QBCurrentEventState.h — passing the current event state to the session
// daemon (exported in Quaybell/session/QBCurrentEventState.h), and its seams.
#pragma once

#include "DWQ/DWQBase.h"
#include "Quaybell/session/QBCurrentEventState.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace Quaybell::Session {

// Tests: where the launch-progress flags come from (nullopt: no page) and
// where command 900 goes; null restores the session's page and daemon.
void setEventStateSeamsForTesting(std::function<std::optional<uint32_t>(QBSessionID)> launchProgress,
                                  std::function<void(QBSessionID, dwq_object_t)> send);

}  // namespace Quaybell::Session
