// QBServiceReplies.h — the error a service's reply carries, read the same by
// every client (a request's failure reply is its table's:
// ServiceTable::failureReply).
//
// - Every reply that can fail carries its error in its last place: (error),
//   (success, error), (value, error), (success, unit, items, trusted,
//   error), …
// - replyError answers the error in the last place, or null; replyOutcome
//   answers that error, else null when the first place says success (a
//   nonzero number or a true Boolean), else an unknown error
//   (kQBUnknownError) made as by `request`: a reply that says neither is no
//   success.
#pragma once

#include "Ostrabase/RZError.h"
#include "OstrabaseIPC/RZDWQInterface.h"

namespace Quaybell {

const RZError* replyError(const RZDWQArguments& reply) noexcept;

kr::Ref<const RZError> replyOutcome(const RZDWQArguments& reply, const char* request);

}  // namespace Quaybell
