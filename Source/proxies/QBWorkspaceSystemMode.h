// QBWorkspaceSystemMode.h — the system mode through the daemon's read
// service: "getSystemModeWithCompletionHandler:" answers (mode string or
// none, error or none) with the restrictions manager's system mode.
#pragma once

#include "Kelvane/KRString.h"
#include "Ostrabase/RZError.h"

namespace Quaybell::Proxies {

// The client's synchronous request: the mode (none when the daemon has
// none), or none with *error set when the request failed (the reply's error
// wins over its mode).
kr::Ref<KRStringRef> requestSystemMode(kr::Ref<const RZError>* error);

}  // namespace Quaybell::Proxies
