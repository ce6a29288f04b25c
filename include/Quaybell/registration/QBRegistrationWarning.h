// QBRegistrationWarning.h — the warnings that registration logs about a
// bundle it reads.
//
// _QBRegistrationWarning(node, warning or null): logs, in the default log at
// default level, the header line "*** Registration warnings for <path>:"
// (the node's path, "<unknown>" when it has none) whenever the node differs
// from the node of the previous warning, then "    <warning>" when a warning
// is given. The previous node is one process-wide value behind a lock, so
// that warnings of several threads never read a node that another one is
// replacing; the header line and its warning are written under that lock,
// so they stay together.
#pragma once

#include "Quaybell/base/QBBase.h"

class FSNode;

QB_EXTERN_C_BEGIN

QB_EXPORT void _QBRegistrationWarning(const FSNode* node, KRStringRef warning);

QB_EXTERN_C_END
