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
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "records/QBBodies.h"

namespace {

constexpr const char* kGetRedactedAppexRecord =
    "getRedactedAppexRecordForSystemAppexWithUUID:node:bundleIdentifier:platform:completionHandler:";

template <class T>
kr::Ref<T> argumentOf(const RZDWQArguments& arguments, size_t index, KRTypeID type) {
  if (index >= arguments.size() || !arguments[index] || arguments[index]->typeID() != type) return nullptr;
  return kr::Ref<T>(static_cast<T>(static_cast<const void*>(arguments[index].get())));
}

// The daemon's side: a valid extension, when it may be redacted, resolved,
// redacted and detached with its application and extension point, so that
// nothing of the daemon's store goes with it; else -10814.
void getRedactedAppexRecord(Quaybell::MapDB::ReadService&, RZDWQConnection&, RZDWQArguments arguments,
                            RZDWQReply reply) {
  kr::Ref<KRUUIDRef> uuid = argumentOf<KRUUIDRef>(arguments, 0, KRUUIDGetTypeID());
  const auto* node = arguments.size() > 1 ? rz::cast<FSNode>(arguments[1].get()) : nullptr;
  kr::Ref<KRStringRef> identifier = argumentOf<KRStringRef>(arguments, 2, KRStringGetTypeID());
  uint32_t platform = 0;
  if (kr::Ref<KRNumberRef> number = argumentOf<KRNumberRef>(arguments, 3, KRNumberGetTypeID()))
    KRNumberGetValue(number.get(), kKRNumberSInt32Type, &platform);

  Quaybell::Database::Context opening(_QBDatabaseContextGetCurrentContext());
  QBContext* context = opening.current() ? opening.current() : static_cast<QBContext*>(opening);
  if (!context || !context->db) {
    reply({nullptr, kr::Ref<const kr::Object>(opening.error())});
    return;
  }
  kr::Ref<const RZError> error;
  kr::Ref<QBApplicationExtensionRecord> record = QBApplicationExtensionRecord::_initWithUUID(
      uuid.get(), const_cast<FSNode*>(node), identifier.get(), platform, context, true, &error);
  if (!record || !record->eligibleForRedaction()) {
    reply({nullptr, Quaybell::makeRZError(RZOSStatusErrorDomain, kQBApplicationNotFoundErr, __PRETTY_FUNCTION__,
                                          __LINE__)});
    return;
  }
  if (kr::Ref<QBExtensionPointRecord> point = record->extensionPointRecord()) point->_resolveAllProperties();
  if (kr::Ref<QBBundleRecord> container = record->_containingBundleRecord()) {
    container->_resolveAllProperties();
    container->redact();
    container->detach();
  }
  record->_resolveAllProperties();
  record->redact();
  record->detach();
  reply({kr::Ref<const kr::Object>(record.get()), nullptr});
}

const RZClass* uuidClass() { return RZClass::uuid(); }
const RZClass* nodeClass() { return FSNode::staticClass(); }
const RZClass* stringClass() { return RZClass::string(); }
const RZClass* numberClass() { return RZClass::number(); }
const RZClass* recordClass() { return QBApplicationExtensionRecord::staticClass(); }
const RZClass* errorClass() { return RZError::staticClass(); }

void installBodies() {
  Quaybell::MapDB::readServiceTable().add({kGetRedactedAppexRecord,
                                           {uuidClass, nodeClass, stringClass, numberClass},
                                           {recordClass, errorClass},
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
    kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->synchronousRemoteObjectProxyWithErrorHandler(
        [&](const RZError* e) { error = kr::Ref<const RZError>(e); }, Quaybell::MapDB::kReplyLimit);
    kr::Ref<KRNumberRef> number = kr::adopt(_KRNumberCreateWithUInt64(nullptr, platform));
    proxy->call(kGetRedactedAppexRecord,
                {kr::Ref<const kr::Object>(rz::object(uuid)), kr::Ref<const kr::Object>(node),
                 kr::Ref<const kr::Object>(rz::object(identifier)), kr::Ref<const kr::Object>(rz::object(number.get()))},
                [&](RZDWQArguments arguments) {
                  if (!arguments.empty())
                    if (const auto* found = rz::cast<QBApplicationExtensionRecord>(arguments[0].get()))
                      record = kr::Ref<QBApplicationExtensionRecord>(const_cast<QBApplicationExtensionRecord*>(found));
                  if (arguments.size() > 1 && arguments[1])
                    error = kr::Ref<const RZError>(rz::cast<RZError>(arguments[1].get()));
                });
    if (!record && error && error->code() == RZDWQConnectionInvalid) client.dropConnection(connection.get());
  }
  if (!record && outError) *outError = std::move(error);
  return record;
}

void Quaybell::Installation::installApplicationExtensionRedaction() {
  ::installBodies();
}
