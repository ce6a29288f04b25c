// Mapping plug-in identifiers to the identifiers of their containing
// bundles: the client's synchronous request of the daemon's read service,
// and the daemon's side, which requires the mapping entitlement.
#include <string>
#include <vector>

#include "proxies/QBContainingBundleIdentifiers.h"

#include "Kelvane/KRSet.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBEntitlementNames.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/proxies/QBHookwellProxy.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "VXStore/VXString.h"
#include "base/QBErrors.h"
#include "database/QBDReadService.h"
#include "database/QBDReadServiceClient.h"
#include "database/QBDatabaseContext.h"
#include "proxies/QBBodies.h"
#include "base/QBServiceReplies.h"

namespace {

constexpr const char* kMapPlugInIdentifiers = "mapPlugInBundleIdentifiersToContainingBundleIdentifiers:completionHandler:";
constexpr const char* kMappingEntitlement = Quaybell::entitlement::kCanMapBundleIdentifierToUUID;

kr::Ref<const RZError> failure(int64_t code, const char* description) {
  return Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, code,
                                                   "-[_QBDReadService mapPlugInBundleIdentifiersToContainingBundleIdentifiers:completionHandler:]",
                                                   __LINE__, description);
}

// The daemon's side: for each identifier, the first plug-in bound to it
// whose parent bundle has an identifier.
void mapPlugInIdentifiers(Quaybell::MapDB::ReadService& service, RZDWQConnection& peer,
                          Quaybell::ServiceArguments arguments, RZDWQReply reply) {
  if (!_QBCheckEntitlementForDWQConnection(peer.dwqConnection(), kr::constantString(kMappingEntitlement)))
    return service.refuse(
        peer, kMapPlugInIdentifiers, "the process lacks the entitlement", reply,
        failure(kQBPermissionErr, "Caller is not allowed to map pluginIDs/bundleIDs, required entitlement missing"));
  KRSetRef identifiers = arguments.get<KRSetRef>(0);
  if (!identifiers)
    return service.refuse(peer, kMapPlugInIdentifiers, "no set of identifiers was given", reply,
                          failure(kQBParamErr, "invalid input parameters"));
  std::vector<const void*> members(size_t(KRSetGetCount(identifiers)));
  if (!members.empty()) KRSetGetValues(identifiers, members.data());
  for (const void* member : members)
    if (!member || static_cast<const kr::Object*>(member)->typeID() != KRStringGetTypeID())
      return service.refuse(peer, kMapPlugInIdentifiers, "the set holds a member that is not a string", reply,
                            failure(kQBParamErr, "invalid input parameters"));

  Quaybell::Database::Context opening(_QBDatabaseContextGetCurrentContext());
  QBContext* context = opening.current() ? opening.current() : static_cast<QBContext*>(opening);
  if (!context || !context->db) {
    reply({nullptr, kr::Ref<const kr::Object>(opening.error())});
    return;
  }
  kr::Ref<KRDictionaryRef> answer = Quaybell::Proxies::containingBundleIdentifiers(context->db.get(), identifiers);
  reply({kr::Ref<const kr::Object>(rz::object(answer.get())), nullptr});
}

void installBodies() {
  using namespace Quaybell::Classes;
  Quaybell::MapDB::readServiceTable().add({kMapPlugInIdentifiers,
                                           {set},
                                           {dictionary, error},
                                           &mapPlugInIdentifiers,
                                           false,
                                           {{0, {set, string}}},
                                           {{0, {dictionary, string}}}});
}

}  // namespace

// Identifiers that cannot be resolved are left out and cause no error. Given three, one unknown to
// the database, one whose plug-in has no parent and one fully bound, the answer has a single
// entry. A null or empty set gives an empty dictionary.
kr::Ref<KRDictionaryRef> Quaybell::Proxies::containingBundleIdentifiers(_QBDatabase* db, KRSetRef identifiers) {
  std::vector<const void*> members(static_cast<size_t>(identifiers ? KRSetGetCount(identifiers) : 0));
  if (!members.empty()) KRSetGetValues(identifiers, members.data());
  kr::Ref<KRMutableDictionaryRef> mapped = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (const void* member : members) {
    const VXStringID string = _QBDatabaseGetStringForKRString(db, static_cast<KRStringRef>(member), false);
    // An identifier without a string in the database cannot be looked up in the binding map.
    if (!string) continue;
    _QBDatabaseEnumeratingBindingMap(db, kQBBindingMapPluginBundleID, string, [&](uint32_t unit, bool* stop) {
      const QBPluginData* plugin = _QBGetPlugin(db, unit);
      const QBBundleData* parent = plugin && plugin->parent ? _QBBundleGet(db, plugin->parent) : nullptr;
      // Returning without setting stop moves on to the next plug-in bound to the same identifier.
      if (!parent || !parent->base.exactIdentifier) return;
      kr::Ref<KRStringRef> identifier =
          kr::adopt(_VXStringCopyKRString(_QBDatabaseGetStore(db), parent->base.exactIdentifier));
      if (!identifier) return;
      KRDictionarySetValue(mapped.get(), member, identifier.get());
      *stop = true;
    });
  }
  return kr::adopt(KRDictionaryCreateCopy(nullptr, mapped.get()));
}

kr::Ref<KRDictionaryRef> QBHookwellProxy::containingBundleIdentifiersForPlugInBundleIdentifiers(
    KRSetRef identifiers, kr::Ref<const RZError>* outError) {
  Quaybell::MapDB::ReadClient& client = Quaybell::MapDB::ReadClient::forDomain(nullptr);
  kr::Ref<RZDWQConnection> connection = client.connection();
  kr::Ref<const RZError> error;
  kr::Ref<KRDictionaryRef> mapped;
  if (!connection) {
    error = Quaybell::makeRZError(RZMochrelErrorDomain, RZDWQConnectionInvalid, __PRETTY_FUNCTION__, __LINE__);
  } else {
    kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->synchronousRemoteObjectProxyWithErrorHandler(
        [&](const RZError* e) { error = kr::Ref<const RZError>(e); }, Quaybell::MapDB::kReplyLimit);
    proxy->call(kMapPlugInIdentifiers, {kr::Ref<const kr::Object>(rz::object(identifiers))},
                [&](RZDWQArguments arguments) {
                  mapped = kr::Ref<KRDictionaryRef>(Quaybell::argumentAt<KRDictionaryRef>(arguments, 0));
                  if (const RZError* failed = Quaybell::replyError(arguments)) error = kr::Ref<const RZError>(failed);
                });
    if (!mapped && error && error->code() == RZDWQConnectionInvalid) client.dropConnection(connection.get());
  }
  if (!mapped && outError) *outError = std::move(error);
  return mapped;
}

void Quaybell::Installation::installContainingBundleIdentifiers() {
  ::installBodies();
}
