// QBServerHandlerPrefs.h — the daemon's changes of default handlers
// (Quaybell/binding/QBServerHandlerPrefs.h) and what the modify service's
// handlers need beside them.
#pragma once

#include <functional>

#include "Quaybell/binding/QBServerHandlerPrefs.h"

namespace Quaybell::ServerHandlerPrefs {

// Runs change (a setter of the calling thread's database, inside a write)
// and, when it succeeds, makes "QBHandlers" durable now (one synced append
// to the secure preferences' journal; the save armed by the change's gate
// writes the file later), so that a change is durable before the daemon
// replies. A write that fails puts the units back as the file and its
// journal hold them and is the answer: the status
// of the write's failure, of the change, or of a context that cannot be
// opened; 0 once written.
QB_NODISCARD OSStatus changeDurably(const std::function<OSStatus()>& change);

}  // namespace Quaybell::ServerHandlerPrefs
