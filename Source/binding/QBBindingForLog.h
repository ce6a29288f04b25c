// QBBindingForLog.h — the text that names a binding in logs and in the trace
// file: "<name> on <volume> (B:0x<bundle>, C:0x<claim>)", and the redacted
// form "<private> on V:<container> (B:…, C:…)" for logs that hide private
// data. Built only where a line is written.
#pragma once

#include "binding/ExtendedBinding.h"

class _QBDatabase;

namespace Quaybell::BindingEvaluation {

// The name is the bundle's name, else its file name, else its exact
// identifier; the volume is the file name recorded for the root of the
// bundle's container, "unknown volume" without one. Owned.
kr::Ref<KRStringRef> describeBinding(_QBDatabase* db, const QBBinding& binding);
kr::Ref<KRStringRef> describeBindingRedacted(const QBBinding& binding);

}  // namespace Quaybell::BindingEvaluation
