// QBRegistrationCalls.h — what bundle reading asks of registration, whose
// subsystem sits above it and installs these bodies when it loads
// (Quaybell::Hooks<RegistrationCalls>::install). Until then each entry is
// absent and does nothing.
//
// Entries:
//   _QBRegistrationWarning (node, warning text) → logs one registration
//     warning for the node, under a header line naming the node whenever it
//     differs from the node of the previous warning. Absent: nothing logged.
// Tests install fakes for a scope with qbtest::ScopedHooks.
#pragma once

#include "Kelvane/KRString.h"
#include "tables/QBHooks.h"

class FSNode;

namespace Quaybell {

struct RegistrationCalls {
  void (*_QBRegistrationWarning)(const FSNode* node, KRStringRef warning) = [](const FSNode*, KRStringRef) {};
};

inline const RegistrationCalls& registrationCalls() noexcept { return Hooks<RegistrationCalls>::get(); }

}  // namespace Quaybell
