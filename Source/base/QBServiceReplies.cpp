// The error a service's reply carries.
#include "QBServiceReplies.h"

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBServiceArguments.h"

namespace Quaybell {

const RZError* replyError(const RZDWQArguments& reply) noexcept {
  return reply.empty() ? nullptr : argumentAt<const RZError*>(reply, reply.size() - 1);
}

kr::Ref<const RZError> replyOutcome(const RZDWQArguments& reply, const char* request) {
  if (const RZError* error = replyError(reply)) return kr::Ref<const RZError>(error);
  if (argumentAt<bool>(reply, 0).value_or(false)) return nullptr;
  return makeRZError(RZOSStatusErrorDomain, kQBUnknownError, request, __LINE__);
}

}  // namespace Quaybell
