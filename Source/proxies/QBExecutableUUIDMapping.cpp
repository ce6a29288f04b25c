// Mapping bundle identifiers and executable UUIDs: the daemon's side, which
// requires the mapping entitlement, and the client's synchronous request.
#include "proxies/QBExecutableUUIDMapping.h"

#include <vector>

#include "Kelvane/KRString.h"
#include "Kelvane/KRUUID.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBEntitlementNames.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBBundleViability.h"
#include "VXStore/VXString.h"
#include "base/QBErrors.h"
#include "database/QBDReadService.h"
#include "database/QBDReadServiceClient.h"
#include "database/QBDatabase.h"
#include "database/QBDatabaseContext.h"
#include "proxies/QBBodies.h"

namespace {

constexpr const char* kMapBundleIdentifiersOrUUIDs = "mapBundleIdentifiers:orHXOUUIDs:completionHandler:";
constexpr const char* kMappingEntitlement = Quaybell::entitlement::kCanMapBundleIdentifierToUUID;

kr::Ref<const RZError> failure(int64_t code, const char* description) {
  return Quaybell::makeRZErrorWithDebugDescription(
      RZOSStatusErrorDomain, code, "-[_QBDReadService mapBundleIdentifiers:orHXOUUIDs:completionHandler:]", __LINE__,
      description);
}

std::vector<const void*> membersOf(KRSetRef set) {
  std::vector<const void*> members(size_t(set ? KRSetGetCount(set) : 0));
  if (!members.empty()) KRSetGetValues(set, members.data());
  return members;
}

// Whether every member of the set (when there is one) is of the type.
bool holdsOnly(const kr::Object* argument, KRTypeID memberType) {
  if (!argument) return true;
  if (argument->typeID() != KRSetGetTypeID()) return false;
  for (const void* member : membersOf(static_cast<KRSetRef>(static_cast<const void*>(argument))))
    if (!member || KRGetTypeID(member) != memberType) return false;
  return true;
}

KRSetRef asSet(const kr::Object* argument) { return static_cast<KRSetRef>(static_cast<const void*>(argument)); }

void mapBundleIdentifiersOrUUIDs(Quaybell::MapDB::ReadService&, RZDWQConnection& peer, RZDWQArguments arguments,
                                 RZDWQReply reply) {
  if (!_QBCheckEntitlementForDWQConnection(peer.dwqConnection(), kr::constantString(kMappingEntitlement))) {
    reply({nullptr, nullptr,
           failure(kQBPermissionErr, "Caller is not allowed to map bundleIDs/UUIDs, required entitlement missing")});
    return;
  }
  const kr::Object* identifiers = arguments.size() > 0 ? arguments[0].get() : nullptr;
  const kr::Object* uuids = arguments.size() > 1 ? arguments[1].get() : nullptr;
  if (!holdsOnly(identifiers, KRStringGetTypeID()) || !holdsOnly(uuids, KRUUIDGetTypeID())) {
    reply({nullptr, nullptr, failure(kQBParamErr, "invalid input parameters")});
    return;
  }
  Quaybell::Database::Context opening(_QBDatabaseContextGetCurrentContext());
  QBContext* context = opening.current() ? opening.current() : static_cast<QBContext*>(opening);
  if (!context || !context->db) {
    reply({nullptr, nullptr, kr::Ref<const kr::Object>(opening.error())});
    return;
  }
  kr::Ref<KRArrayRef> pairedUUIDs, pairedIdentifiers;
  Quaybell::Proxies::executableUUIDPairs(context, asSet(identifiers), asSet(uuids), &pairedUUIDs, &pairedIdentifiers);
  reply({kr::Ref<const kr::Object>(rz::object(pairedUUIDs.get())),
         kr::Ref<const kr::Object>(rz::object(pairedIdentifiers.get())), nullptr});
}

const RZClass* setClass() { return RZClass::set(); }
const RZClass* stringClass() { return RZClass::string(); }
const RZClass* uuidClass() { return RZClass::uuid(); }
const RZClass* arrayClass() { return RZClass::array(); }
const RZClass* errorClass() { return RZError::staticClass(); }

void installBodies() {
  Quaybell::MapDB::readServiceTable().add({kMapBundleIdentifiersOrUUIDs,
                                           {setClass, setClass},
                                           {arrayClass, arrayClass, errorClass},
                                           &mapBundleIdentifiersOrUUIDs,
                                           false,
                                           {{0, {setClass, stringClass}}, {1, {setClass, uuidClass}}},
                                           {{0, {arrayClass, uuidClass}}, {1, {arrayClass, stringClass}}}});
}

kr::Ref<KRMutableArrayRef> mutableArray() { return kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks)); }

}  // namespace

void Quaybell::Proxies::executableUUIDPairs(QBContext* context, KRSetRef identifiers, KRSetRef uuids,
                                            kr::Ref<KRArrayRef>* outUUIDs, kr::Ref<KRArrayRef>* outIdentifiers) {
  kr::Ref<KRMutableArrayRef> pairedUUIDs = mutableArray();
  kr::Ref<KRMutableArrayRef> pairedIdentifiers = mutableArray();
  if (context && context->db && (identifiers || uuids)) {
    _QBDatabase* db = context->db.get();
    (void)_QBEnumerateViableBundlesOfClass(context, 0, [&](QBBundleID, const QBBundleData* data, bool*) {
      if (!data->base.hxoUUIDs || !data->base.exactIdentifier) return;
      kr::Ref<KRStringRef> identifier =
          kr::adopt(_VXStringCopyKRString(_QBDatabaseGetStore(db), data->base.exactIdentifier));
      if (!identifier) return;
      if (identifiers && !KRSetContainsValue(identifiers, identifier.get())) return;
      kr::Ref<KRArrayRef> strings = kr::adopt(_QBDatabaseGetStringArray(db, data->base.hxoUUIDs));
      for (KRIndex i = 0, n = strings ? KRArrayGetCount(strings.get()) : 0; i < n; ++i) {
        auto text = static_cast<KRStringRef>(KRArrayGetValueAtIndex(strings.get(), i));
        kr::Ref<KRUUIDRef> uuid = kr::adopt(KRUUIDCreateFromString(nullptr, text));
        if (!uuid) continue;
        if (!identifiers && !KRSetContainsValue(uuids, uuid.get())) continue;
        KRArrayAppendValue(pairedUUIDs.get(), uuid.get());
        KRArrayAppendValue(pairedIdentifiers.get(), identifier.get());
      }
    });
  }
  if (outUUIDs) *outUUIDs = kr::adopt(KRArrayCreateCopy(nullptr, pairedUUIDs.get()));
  if (outIdentifiers) *outIdentifiers = kr::adopt(KRArrayCreateCopy(nullptr, pairedIdentifiers.get()));
}

bool Quaybell::Proxies::mapBundleIdentifiersOrUUIDs(KRSetRef identifiers, KRSetRef uuids,
                                                    kr::Ref<KRArrayRef>* outUUIDs,
                                                    kr::Ref<KRArrayRef>* outIdentifiers,
                                                    kr::Ref<const RZError>* outError) {
  Quaybell::MapDB::ReadClient& client = Quaybell::MapDB::ReadClient::forDomain(nullptr);
  kr::Ref<RZDWQConnection> connection = client.connection();
  kr::Ref<const RZError> error;
  kr::Ref<KRArrayRef> pairedUUIDs, pairedIdentifiers;
  auto arrayAt = [](RZDWQArguments& arguments, size_t index) {
    const kr::Object* value = arguments.size() > index ? arguments[index].get() : nullptr;
    return value && value->typeID() == KRArrayGetTypeID()
               ? kr::Ref<KRArrayRef>(static_cast<KRArrayRef>(static_cast<const void*>(value)))
               : kr::Ref<KRArrayRef>();
  };
  if (!connection) {
    error = Quaybell::makeRZError(RZMochrelErrorDomain, RZDWQConnectionInvalid, __PRETTY_FUNCTION__, __LINE__);
  } else {
    kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->synchronousRemoteObjectProxyWithErrorHandler(
        [&](const RZError* e) { error = kr::Ref<const RZError>(e); }, Quaybell::MapDB::kReplyLimit);
    proxy->call(kMapBundleIdentifiersOrUUIDs,
                {kr::Ref<const kr::Object>(rz::object(identifiers)), kr::Ref<const kr::Object>(rz::object(uuids))},
                [&](RZDWQArguments arguments) {
                  pairedUUIDs = arrayAt(arguments, 0);
                  pairedIdentifiers = arrayAt(arguments, 1);
                  if (arguments.size() > 2 && arguments[2] && !error)
                    error = kr::Ref<const RZError>(rz::cast<RZError>(arguments[2].get()));
                });
    if ((!pairedUUIDs || !pairedIdentifiers) && error && error->code() == RZDWQConnectionInvalid)
      client.dropConnection(connection.get());
  }
  if (!pairedUUIDs || !pairedIdentifiers) {
    if (outError) *outError = std::move(error);
    return false;
  }
  if (outUUIDs) *outUUIDs = std::move(pairedUUIDs);
  if (outIdentifiers) *outIdentifiers = std::move(pairedIdentifiers);
  return true;
}

void Quaybell::Installation::installExecutableUUIDMapping() {
  ::installBodies();
}
