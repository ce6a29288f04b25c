// QBServerHandlerPrefs.h — the daemon's changes of default handlers
// (Quaybell/binding/QBServerHandlerPrefs.h) and what the modify service's
// handlers need beside them.
#pragma once

#include "Quaybell/binding/QBServerHandlerPrefs.h"

namespace Quaybell::ServerHandlerPrefs {

// Writes "QBHandlers" from the calling thread's database now (atomically,
// synced), so that a change is durable before the daemon replies: 0, or the
// status of a context that cannot be opened.
QB_NODISCARD OSStatus saveNow();

}  // namespace Quaybell::ServerHandlerPrefs
