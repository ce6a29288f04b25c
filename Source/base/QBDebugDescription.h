// QBDebugDescription.h — one compact, stable text for any core-object value,
// for log messages and diagnostics (nothing parses it back).
//
// The forms, by kind:
//   null              [ NULL ]   (with its trailing space)
//   string            "text"     (UTF-8, nothing escaped)
//   array             ( a, b)
//   dictionary        { k=v, k2=v2 }   keys sorted (plain string order) when all are strings
//   set               ((a, b))         sorted likewise when all members are strings
//   data              $0AFF
//   date              [relative prefix] yyyy/mm/dd hh:mm:ss in the default time zone
//   number            by its stored kind: decimal, %#g floats, or 0x… bytes
//   boolean           true / false
//   URL               "string" [ base:"base string"]
//   error             ERROR:"domain" #code [user info]
//   the null object   kKRNULL
//   serial number     ASN:0xhigh-0xlow:
//   anything else     the quoted platform description
// Collections nested more than 512 levels deep are written "…" below that
// depth, so no input can exhaust the stack.
//
// Keeps no shared state; callable from any thread.
#pragma once

#include "Kelvane/KRBase.h"

#include <string>

namespace Quaybell {

std::string asString(KRTypeRef value);

}  // namespace Quaybell
