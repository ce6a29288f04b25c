// What the daemon subsystem's modify-service requests share.
#include "daemon/QBDModifyReplies.h"

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBServiceArguments.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "base/QBErrors.h"
#include "database/QBDatabaseContext.h"
#include "tables/QBDModifyServiceClient.h"

namespace Quaybell::ModifyDB::Replies {

namespace {

// Shared by inWrite and inRead, which differ only in the member function passed as access. The
// context lives on the stack of the inner block, so neither the opened context nor its error may
// be kept after the block returns.
template <class Access>
void inAccess(Access access, const ContextBlock& block) {
  QBDBExecutionContext* execution = QBDBExecutionContext::sharedServerInstance();
  if (!execution) return block(nullptr, nullptr);
  (execution->*access)([&](QBDBExecutionContext* running, const RZError* failure) {
    if (!running) return block(nullptr, failure);
    Database::Context context;
    QBContext* opened = context;
    // A context without a database counts as a failure, so a block that receives a context may use
    // context->db without testing it.
    if (!opened || !opened->db) return block(nullptr, context.error());
    block(opened, nullptr);
  });
}

}  // namespace

kr::Ref<const kr::Object> boolean(bool value) {
  const int64_t number = value ? 1 : 0;
  // The number is created with a reference that adopt takes over, so it is not released here.
  return kr::Ref<const kr::Object>::adopt(rz::object(KRNumberCreate(nullptr, kKRNumberSInt64Type, &number)));
}

kr::Ref<const RZError> error(OSStatus status, const char* request, std::string_view debugDescription) {
  return makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, status, request, __LINE__, debugDescription);
}

bool succeeded(const RZDWQArguments& reply) { return argumentAt<bool>(reply, 0).value_or(false); }

void inWrite(const ContextBlock& block) { inAccess(&QBDBExecutionContext::syncWrite, block); }
void inRead(const ContextBlock& block) { inAccess(&QBDBExecutionContext::syncRead, block); }

std::optional<RZDWQArguments> call(const char* request, const RZDWQArguments& arguments,
                                   kr::Ref<const RZError>* outError) {
  return ModifyClient::forDomain(nullptr).serviceConnection().call(request, arguments, kReplyLimit, outError);
}

OSStatus statusOf(const std::optional<RZDWQArguments>& reply, const RZError* connectionError) {
  if (!reply) return connectionError ? _QBGetOSStatusFromRZError(connectionError) : kQBServerCommunicationError;
  if (const RZError* failed = replyError(*reply)) return _QBGetOSStatusFromRZError(failed);
  // A (success, error) reply that says neither is no success.
  return reply->size() > 1 && !succeeded(*reply) ? kQBUnknownError : 0;
}

}  // namespace Quaybell::ModifyDB::Replies
