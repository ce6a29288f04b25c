// The redacted extension record of a process that may not map the database:
// the client asks the daemon's read service, and the daemon's side looks the
// extension up for it, redacts and detaches it with its application.
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRUUID.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/records/QBApplicationExtensionRecord.h"
#include "database/QBDReadService.h"
#include "database/QBDReadServiceClient.h"
#include "base/QBServiceReplies.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "records/QBBodies.h"

namespace {

// Carries a lookup from a process that cannot map the database to the daemon and brings back a
// redacted, detached extension record. The client sends UUID, node, identifier and platform in one
// synchronous call; the daemon's handler searches its own database, prepares the record and its
// container, and replies with either a record or an error. This selector string joins the two
// sides, so the handler's registration and the client's call must agree on it and on the order of
// the arguments.
constexpr const char* kGetRedactedAppexRecord =
    "getRedactedAppexRecordForSystemAppexWithUUID:node:bundleIdentifier:platform:completionHandler:";

// The daemon's side: a valid extension, when it may be redacted, resolved,
// redacted and detached with its application and extension point, so that
// nothing of the daemon's store goes with it; else -10814.
void getRedactedAppexRecord(Quaybell::MapDB::ReadService&, RZDWQConnection&, Quaybell::ServiceArguments arguments,
                            RZDWQReply reply) {
  KRUUIDRef uuid = arguments.get<KRUUIDRef>(0);
  const FSNode* node = arguments.get<const FSNode*>(1);
  KRStringRef identifier = arguments.get<KRStringRef>(2);
  // A platform missing from the request counts as 0, the value the lookups by UUID and URL send.
  const uint32_t platform = arguments.get<uint32_t>(3).value_or(0);

  Quaybell::Database::Context opening(_QBDatabaseContextGetCurrentContext());
  QBContext* context = opening.current() ? opening.current() : static_cast<QBContext*>(opening);
  if (!context || !context->db) {
    reply({nullptr, kr::Ref<const kr::Object>(opening.error())});
    return;
  }
  kr::Ref<const RZError> error;
  kr::Ref<QBApplicationExtensionRecord> record = QBApplicationExtensionRecord::_initWithUUID(
      uuid, const_cast<FSNode*>(node), identifier, platform, context, true, &error);
  // An extension that may not be redacted gets the same error as one that was not found, so the
  // client cannot tell the two apart.
  if (!record || !record->eligibleForRedaction()) {
    reply({nullptr, Quaybell::makeRZError(RZOSStatusErrorDomain, kQBApplicationNotFoundErr, __PRETTY_FUNCTION__,
                                          __LINE__)});
    return;
  }
  if (kr::Ref<QBExtensionPointRecord> point = record->extensionPointRecord()) point->_resolveAllProperties();
  // The getter caches the container in the record, so the object prepared here is the one that
  // travels with it. It is resolved while the database is at hand, then redacted, and detached
  // last.
  if (kr::Ref<QBBundleRecord> container = record->_containingBundleRecord()) {
    container->_resolveAllProperties();
    container->redact();
    container->detach();
  }
  // The extension follows the same order after its container. Detaching before resolving would
  // leave values that were not yet read out of the reply.
  record->_resolveAllProperties();
  record->redact();
  record->detach();
  reply({kr::Ref<const kr::Object>(record.get()), nullptr});
}

void installBodies() {
  using namespace Quaybell::Classes;
  // The argument classes follow the order in which the handler reads indexes 0 to 3 and the client
  // fills its list.
  Quaybell::MapDB::readServiceTable().add({kGetRedactedAppexRecord,
                                           {uuid, &FSNode::staticClass, string, number},
                                           {&QBApplicationExtensionRecord::staticClass, error},
                                           &getRedactedAppexRecord});
}

}  // namespace

kr::Ref<QBApplicationExtensionRecord> QBApplicationExtensionRecord::redactedAppexRecordWithUUID(
    KRUUIDRef uuid, FSNode* node, KRStringRef identifier, uint32_t platform, kr::Ref<const RZError>* outError) {
  Quaybell::MapDB::ReadClient& client = Quaybell::MapDB::ReadClient::forDomain(nullptr);
  kr::Ref<RZDWQConnection> connection = client.connection();
  kr::Ref<const RZError> error;
  kr::Ref<QBApplicationExtensionRecord> record;
  if (!connection) {
    error = Quaybell::makeRZError(RZMochrelErrorDomain, RZDWQConnectionInvalid, __PRETTY_FUNCTION__, __LINE__);
  } else {
    // Both handlers write to locals by reference, which relies on the proxy being synchronous: the
    // locals are read as soon as the call returns.
    kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->synchronousRemoteObjectProxyWithErrorHandler(
        [&](const RZError* e) { error = kr::Ref<const RZError>(e); }, Quaybell::MapDB::kReplyLimit);
    kr::Ref<KRNumberRef> number = kr::adopt(_KRNumberCreateWithUInt64(nullptr, platform));
    proxy->call(kGetRedactedAppexRecord,
                {kr::Ref<const kr::Object>(rz::object(uuid)), kr::Ref<const kr::Object>(node),
                 kr::Ref<const kr::Object>(rz::object(identifier)), kr::Ref<const kr::Object>(rz::object(number.get()))},
                [&](RZDWQArguments arguments) {
                  if (const auto* found = Quaybell::argumentAt<const QBApplicationExtensionRecord*>(arguments, 0))
                    record = kr::Ref<QBApplicationExtensionRecord>(const_cast<QBApplicationExtensionRecord*>(found));
                  if (const RZError* sent = Quaybell::replyError(arguments)) error = kr::Ref<const RZError>(sent);
                });
    // Only an invalid connection is dropped, so that a later lookup does not reuse it; after other
    // errors it is kept.
    if (!record && error && error->code() == RZDWQConnectionInvalid) client.dropConnection(connection.get());
  }
  // outError is written only when there is no record, so an error that arrives beside a record is
  // not reported.
  if (!record && outError) *outError = std::move(error);
  return record;
}

void Quaybell::Installation::installApplicationExtensionRedaction() {
  ::installBodies();
}
