// QBServiceReplies.h — the failure reply of a service request and the error
// a reply carries, the same for every service and its clients.
//
// - Every reply that can fail carries its error in its last place: (error),
//   (success, error), (value, error), (success, unit, items, trusted,
//   error), … A failure reply holds the error there and nothing elsewhere,
//   so that no other place carries a value of a class the request does not
//   declare there (a client reads an empty first place as "no success").
// - replyError answers the error in the last place, or null; replyOutcome
//   answers that error, else null when the first place says success (a
//   nonzero number or a true Boolean), else an unknown error
//   (kQBUnknownError) made as by `request`: a reply that says neither is no
//   success.
#pragma once

#include "Ostrabase/RZError.h"
#include "OstrabaseIPC/RZDWQInterface.h"

#include <cstddef>

namespace Quaybell {

// `count` places, `error` in the last one.
RZDWQArguments failureReply(size_t count, kr::Ref<const RZError> error);

const RZError* replyError(const RZDWQArguments& reply) noexcept;

kr::Ref<const RZError> replyOutcome(const RZDWQArguments& reply, const char* request);

}  // namespace Quaybell
