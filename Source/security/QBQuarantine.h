// QBQuarantine.h — the engine of quarantine properties behind the exported
// functions (Quaybell/security/QBQuarantine.h): the quarantine-type table,
// the agent name, building and reading platform file records, and the
// process-wide ignore value.
//
// - The type table and the application name are made once per process,
//   under once-only guards; the ignore value is an atomic, read from the
//   user's preference at most once and changed afterwards only by
//   _QBSetIgnoreQuarantine in the UI agent.
// - Platform records are allocated and freed within one call; every events
//   database object lives for one call.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "Quaybell/base/QBBase.h"
#include "Quaybell/security/QBQuarantine.h"
#include "System/Quarantine.h"

namespace Quaybell::security {

// The quarantine type of a number (0 to 7), or none.
KRStringRef quarantineTypeName(int64_t number) noexcept;
// The number of a type name, compared with the names in number order.
std::optional<int32_t> quarantineTypeNumber(KRStringRef name) noexcept;

// This process's application name (borrowed, made once): the last path
// component of the main bundle, or else of the executable, without ".app".
KRStringRef getApplicationName();

// A platform file record built from the properties (agent, bundle identifier,
// time and event identifier filled in when missing, a file origin turned into
// a bookmark), after the event was stored; none when the record cannot be
// made. The caller frees it.
qtn_file_t allocateFileQuarantineWithProperties(KRDictionaryRef properties);

// The properties of a record initialised with result initResult; with a node,
// its disk image and ownership are added.
QB_NODISCARD OSStatus _QBCopyQuarantineFilePropertiesWithPOSIXErrorCode(qtn_file_t record, const FSNode* node, int initResult,
                                                           Boolean* outQuarantined, KRDictionaryRef* outProperties);

// Forgets the ignore value, so that the next question reads the preference
// again (tests only).
void resetIgnoreQuarantineForTesting();

}  // namespace Quaybell::security
