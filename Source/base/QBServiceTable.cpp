// The log line of a daemon service's refusal, and its one refusal path.
#include "QBServiceTable.h"

#include <string>

namespace Quaybell {

void logRefusal(const Log::Handle& log, std::string_view service, std::string_view request, const RZDWQConnection& peer,
                std::string_view reason) {
  logRefusal(log, service, request, peer.processIdentifier(), peer.effectiveUserIdentifier(), reason);
}

void logRefusal(const Log::Handle& log, std::string_view service, std::string_view request, pid_t pid, uid_t euid,
                std::string_view reason) {
  const std::string serviceText(service), requestText(request), reasonText(reason);
  QB_LOG_ERROR(log, "%{public}s refused %{public}s from pid %d (euid %u): %{public}s", serviceText.c_str(),
               requestText.c_str(), int(pid), unsigned(euid), reasonText.c_str());
}

void refuse(const Log::Handle& log, std::string_view service, const RZDWQConnection& peer, std::string_view request,
            std::string_view reason, RZDWQReply& reply, RZDWQArguments refusal) {
  refuse(log, service, peer.processIdentifier(), peer.effectiveUserIdentifier(), request, reason, reply,
         std::move(refusal));
}

void refuse(const Log::Handle& log, std::string_view service, pid_t pid, uid_t euid, std::string_view request,
            std::string_view reason, RZDWQReply& reply, RZDWQArguments refusal) {
  logRefusal(log, service, request, pid, euid, reason);
  if (reply) reply(std::move(refusal));
}

}  // namespace Quaybell
