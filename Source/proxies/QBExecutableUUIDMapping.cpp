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
#include "base/QBServiceReplies.h"

namespace {

constexpr const char* kMapBundleIdentifiersOrUUIDs = "mapBundleIdentifiers:orHXOUUIDs:completionHandler:";
constexpr const char* kMappingEntitlement = Quaybell::entitlement::kCanMapBundleIdentifierToUUID;

kr::Ref<const RZError> failure(int64_t code, const char* description) {
  return Quaybell::makeRZErrorWithDebugDescription(
      RZOSStatusErrorDomain, code, "-[_QBDReadService mapBundleIdentifiers:orHXOUUIDs:completionHandler:]", __LINE__,
      description);
}

// A null set gives an empty list. The pointers are borrowed from the set, which must outlive the
// list.
std::vector<const void*> membersOf(KRSetRef set) {
  std::vector<const void*> members(size_t(set ? KRSetGetCount(set) : 0));
  if (!members.empty()) KRSetGetValues(set, members.data());
  return members;
}

// Whether every member of the set (when there is one) is of the type.
bool holdsOnly(const kr::Object* argument, KRTypeID memberType) {
  if (!argument) return true;
  // The container's type is tested before the cast, since the argument comes from the peer as a
  // plain object. An empty set passes.
  if (argument->typeID() != KRSetGetTypeID()) return false;
  for (const void* member : membersOf(static_cast<KRSetRef>(static_cast<const void*>(argument))))
    if (!member || KRGetTypeID(member) != memberType) return false;
  return true;
}

KRSetRef asSet(const kr::Object* argument) { return static_cast<KRSetRef>(static_cast<const void*>(argument)); }

void mapBundleIdentifiersOrUUIDs(Quaybell::MapDB::ReadService& service, RZDWQConnection& peer,
                                 Quaybell::ServiceArguments arguments, RZDWQReply reply) {
  if (!_QBCheckEntitlementForDWQConnection(peer.dwqConnection(), kr::constantString(kMappingEntitlement)))
    return service.refuse(
        peer, kMapBundleIdentifiersOrUUIDs, "the process lacks the entitlement", reply,
        failure(kQBPermissionErr, "Caller is not allowed to map bundleIDs/UUIDs, required entitlement missing"));
  const kr::Object* identifiers = arguments.object(0);
  const kr::Object* uuids = arguments.object(1);
  if (!holdsOnly(identifiers, KRStringGetTypeID()) || !holdsOnly(uuids, KRUUIDGetTypeID()))
    return service.refuse(peer, kMapBundleIdentifiersOrUUIDs, "a set holds a member of another class", reply,
                          failure(kQBParamErr, "invalid input parameters"));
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

void installBodies() {
  using namespace Quaybell::Classes;
  Quaybell::MapDB::readServiceTable().add({kMapBundleIdentifiersOrUUIDs,
                                           {set, set},
                                           {array, array, error},
                                           &mapBundleIdentifiersOrUUIDs,
                                           false,
                                           {{0, {set, string}}, {1, {set, uuid}}},
                                           {{0, {array, uuid}}, {1, {array, string}}}});
}

kr::Ref<KRMutableArrayRef> mutableArray() { return kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks)); }

}  // namespace

// The identifiers take precedence: when they are given, the UUID set is not used as a filter. For
// bundle "a.b" with UUIDs U1 and U2, asking by identifier gives [U1, U2] and ["a.b", "a.b"];
// asking with just the set {U2} gives [U2] and ["a.b"]. With neither set, or no database, both
// arrays are empty.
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
      // Tested before the UUID strings are fetched, so bundles nobody asked for cost no further
      // lookup.
      if (identifiers && !KRSetContainsValue(identifiers, identifier.get())) return;
      kr::Ref<KRArrayRef> strings = kr::adopt(_QBDatabaseGetStringArray(db, data->base.hxoUUIDs));
      for (KRIndex i = 0, n = strings ? KRArrayGetCount(strings.get()) : 0; i < n; ++i) {
        auto text = static_cast<KRStringRef>(KRArrayGetValueAtIndex(strings.get(), i));
        kr::Ref<KRUUIDRef> uuid = kr::adopt(KRUUIDCreateFromString(nullptr, text));
        // Text that does not parse as a UUID is skipped without giving up the bundle's other
        // UUIDs.
        if (!uuid) continue;
        // The UUID set cannot be null here, because the outer condition requires one of the two
        // sets and this test runs only without identifiers.
        if (!identifiers && !KRSetContainsValue(uuids, uuid.get())) continue;
        // Both appends must stay together, or the arrays lose their pairing by index.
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
  if (!connection) {
    error = Quaybell::makeRZError(RZMochrelErrorDomain, RZDWQConnectionInvalid, __PRETTY_FUNCTION__, __LINE__);
  } else {
    kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->synchronousRemoteObjectProxyWithErrorHandler(
        [&](const RZError* e) { error = kr::Ref<const RZError>(e); }, Quaybell::MapDB::kReplyLimit);
    proxy->call(kMapBundleIdentifiersOrUUIDs,
                {kr::Ref<const kr::Object>(rz::object(identifiers)), kr::Ref<const kr::Object>(rz::object(uuids))},
                [&](RZDWQArguments arguments) {
                  pairedUUIDs = kr::Ref<KRArrayRef>(Quaybell::argumentAt<KRArrayRef>(arguments, 0));
                  pairedIdentifiers = kr::Ref<KRArrayRef>(Quaybell::argumentAt<KRArrayRef>(arguments, 1));
                  if (const RZError* failed = Quaybell::replyError(arguments); failed && !error)
                    error = kr::Ref<const RZError>(failed);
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
