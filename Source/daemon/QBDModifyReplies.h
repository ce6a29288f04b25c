// QBDModifyReplies.h — what the daemon subsystem's modify-service requests
// share: reading their arguments, making their replies and errors, the
// daemon's execution context, and the client's synchronous call.
//
// - A reply carries its error in the last place; a failure reply is
//   Quaybell::failureReply and its error Quaybell::replyError
//   (base/QBServiceReplies.h).
// - Errors are of the OSStatus domain, with the debug description when one
//   is given (made as by the named request).
// - inWrite/inRead run the block inside a synchronous write or read of the
//   daemon's execution context with the default domain's context opened:
//   the block gets the context, or null and the context's opening error
//   (null and no error in a process without a daemon database).
// - call() sends a request to the default domain's daemon and waits at most
//   ModifyDB::kReplyLimit: the reply, or none with the connection's error.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "Kelvane/KRNumber.h"
#include "OstrabaseIPC/RZDWQConnection.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/database/QBContext.h"
#include "base/QBServiceReplies.h"

namespace Quaybell::ModifyDB::Replies {

kr::Ref<const kr::Object> boolean(bool value);
kr::Ref<const RZError> error(OSStatus status, const char* request, std::string_view debugDescription = {});
// The first place of a reply as a Boolean (a number or a Boolean), false
// when it is neither.
bool succeeded(const RZDWQArguments& reply);

using ContextBlock = std::function<void(QBContext* context, const RZError* openingError)>;
void inWrite(const ContextBlock& block);
void inRead(const ContextBlock& block);

std::optional<RZDWQArguments> call(const char* request, const RZDWQArguments& arguments,
                                   kr::Ref<const RZError>* outError);
// The status of a (success, error) or (error) reply or of its absence.
QB_NODISCARD OSStatus statusOf(const std::optional<RZDWQArguments>& reply, const RZError* connectionError);

}  // namespace Quaybell::ModifyDB::Replies
