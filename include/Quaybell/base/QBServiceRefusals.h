// QBServiceRefusals.h — the log line of a service's refusal, for the
// programs whose services speak plain messages (quaybelld, qbagent) as well
// as the library's own.
//
// A refusal is never silent: at error level, "<service> refused <request>
// from pid <pid> (euid <uid>): <reason>", the peer named by the kernel's
// process ID and effective user of its connection.
#pragma once

#include "Log/Log.h"
#include "Quaybell/base/QBBase.h"

#include <sys/types.h>

#include <string_view>

namespace Quaybell {

QB_EXPORT void logRefusal(const Log::Handle& log, std::string_view service, std::string_view request, pid_t pid,
                          uid_t euid, std::string_view reason);

}  // namespace Quaybell
