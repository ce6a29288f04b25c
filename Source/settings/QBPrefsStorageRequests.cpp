// The preference requests of the read and modify services.
#include "settings/QBPrefsStorageRequests.h"

#include <atomic>

#include "Kelvane/KRDate.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "base/QBServiceReplies.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "VXStore/VXString.h"
#include "database/QBDReadService.h"
#include "database/QBDReadServiceClient.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeSandbox.h"
#include "settings/QBPrefsStorage.h"
#include "settings/QBSettingsSupport.h"
#include "tables/QBDModifyService.h"
#include "tables/QBDModifyServiceClient.h"
#include "settings/QBBodies.h"

namespace Quaybell::PrefsRequests {

namespace {

using settings::asString;

using namespace Classes;

// A preferences value or tree: property-list objects only.
const std::vector<ClassGetter> kPropertyListClasses = {dictionary, array, data, string, number, date};

// Each row names the request, its argument classes, its reply classes and the handler. The
// positions are a contract with the callers below: the handlers read arguments by index and the
// client functions read replies by index, so a change of order has to be made on both sides.
void addRequests() {
  // The request takes no arguments, so the property-list entry for index 0 concerns the reply's
  // tree. fetchPreferences reads the tree at index 0 and the error at index 1.
  MapDB::readServiceTable().add(
      {kGetPreferences, {}, {dictionary, error}, &getPreferences, false, {}, {{0, kPropertyListClasses}}});
  // Here index 0 is an argument, the value to store; the key is at 1 and the application's URL at
  // 2, as sendPreferenceValue packs them.
  ModifyDB::modifyServiceTable().add({kSetPreferenceValue,
                                      {dictionary, string, url},
                                      {success, error},
                                      &setPreferenceValue,
                                      false,
                                      {{0, kPropertyListClasses}}});
  // Carries no URL, since the handler derives the application from the caller's audit token.
  ModifyDB::modifyServiceTable().add({kSetPreferenceValueForCallingApplication,
                                      {dictionary, string},
                                      {success, error},
                                      &setPreferenceValueForCallingApplication,
                                      false,
                                      {{0, kPropertyListClasses}}});
}

// Null stays null, which matters for a change: a null value asks for the stored pair to be
// removed.
kr::Ref<const kr::Object> object(KRTypeRef value) {
  return kr::Ref<const kr::Object>(static_cast<const kr::Object*>(value));
}

// The reply of a change: success, and the error when it failed.
void replyChange(RZDWQReply& reply, bool succeeded, const kr::Ref<const RZError>& failure) {
  // The error slot is filled only on failure, so an error left behind by a step that did not stop
  // the change never reaches the client beside a success.
  reply({object(settings::booleanObject(succeeded)), succeeded ? nullptr : kr::Ref<const kr::Object>(failure.get())});
}

void refuseChange(ModifyDB::ModifyService& service, RZDWQConnection& peer, const char* request, const char* reason,
                  OSStatus status, const char* debugDescription, RZDWQReply& reply) {
  service.refuse(peer, request, reason, reply, QB_SETTINGS_ERROR(status, debugDescription));
}

// Accepts any object or null. The type ID is compared before the cast, so the URL functions are
// reached only with a real URL.
bool isFileURL(KRTypeRef value) {
  if (!value || KRGetTypeID(value) != KRURLGetTypeID()) return false;
  kr::Ref<KRStringRef> scheme = kr::adopt(KRURLCopyScheme(static_cast<KRURLRef>(value)));
  return kr::utf8(scheme.get()) == "file";
}

// Reads a change's reply: success, or false with the reply's error (one is
// made when the daemon said no without saying why).
QB_NODISCARD bool readChangeReply(const std::optional<RZDWQArguments>& reply, kr::Ref<const RZError>* error) {
  // No reply at all means the call itself failed; it was given the same error pointer, so nothing
  // is written over it here.
  if (!reply) return false;
  // A true at index 0 reads as 1 and succeeds. A false, an empty reply or an object without an
  // integer value gives 0 and goes on to the error handling below.
  const bool succeeded = reply->size() > 0 && settings::integerValue(rz::handle<KRTypeRef>((*reply)[0].get())).value_or(0);
  if (succeeded) return true;
  kr::Ref<const RZError> failure(replyError(*reply));
  if (!failure) failure = QB_SETTINGS_ERROR(kQBUnknownError, "the daemon refused the change without an error");
  if (error) *error = std::move(failure);
  return false;
}

// Runs the block inside a read of the daemon's execution context (directly
// where there is none).
void inDatabaseRead(const std::function<void()>& block) {
  // The block has to finish before this returns: both handlers pass lambdas that capture their
  // locals by reference and read the results straight afterwards.
  if (QBDBExecutionContext* execution = QBDBExecutionContext::sharedServerInstance())
    execution->syncRead([&](QBDBExecutionContext*, const RZError*) { block(); });
  else
    block();
}

}  // namespace

// ---- The client's calls -----------------------------------------------------------------

kr::Ref<KRDictionaryRef> fetchPreferences(kr::Ref<const RZError>* error) {
  std::optional<RZDWQArguments> reply =
      MapDB::ReadClient::forDomain(nullptr).serviceConnection().call(kGetPreferences, {}, MapDB::kReplyLimit, error);
  if (!reply) return nullptr;
  // The dictionary is borrowed from the reply, so a reference of its own is taken to keep it alive
  // once the reply goes out of scope.
  if (KRDictionaryRef tree = settings::asDictionary(reply->empty() ? nullptr : rz::handle<KRTypeRef>((*reply)[0].get())))
    return kr::Ref<KRDictionaryRef>(tree);
  if (error) {
    // Prefers the daemon's own error at index 1. A reply of one element, or one with something
    // other than an error there, gets the data error instead, so a null result from a received
    // reply comes with a reason.
    const RZError* sent = reply->size() > 1 ? rz::cast<RZError>((*reply)[1].get()) : nullptr;
    *error = sent ? kr::Ref<const RZError>(sent) : QB_SETTINGS_ERROR(kQBDataErr, "the reply holds no dictionary");
  }
  return nullptr;
}

bool sendPreferenceValue(KRTypeRef value, KRStringRef key, KRURLRef application, kr::Ref<const RZError>* error) {
  std::optional<RZDWQArguments> reply = ModifyDB::ModifyClient::forDomain(nullptr).serviceConnection().call(
      kSetPreferenceValue, {object(value), object(key), object(application)}, ModifyDB::kReplyLimit, error);
  return readChangeReply(reply, error);
}

bool sendPreferenceValueForCallingApplication(KRTypeRef value, KRStringRef key, kr::Ref<const RZError>* error) {
  std::optional<RZDWQArguments> reply = ModifyDB::ModifyClient::forDomain(nullptr).serviceConnection().call(
      kSetPreferenceValueForCallingApplication, {object(value), object(key)}, ModifyDB::kReplyLimit, error);
  return readChangeReply(reply, error);
}

// ---- The daemon's handlers ----------------------------------------------------------------

namespace {

// The default lookup, which finds the node's bundle unit in the database. Null means that no unit
// was found or no database could be opened; callers treat both as not registered.
kr::Ref<KRStringRef> bundleTableLookup(const FSNode* node) {
  if (!node) return nullptr;
  Database::Context context;
  QBContext* opened = context;
  if (!opened || !opened->db) return nullptr;
  QBBundleID unit = 0;
  const QBBundleData* found = nullptr;
  if (_QBBundleFindWithNode(opened, node, &unit, &found) != 0 || !found) return nullptr;
  kr::Ref<KRStringRef> identifier = kr::adopt(_VXStringCopyKRString(opened->db->store(), found->base.exactIdentifier));
  // A registered application without an identifier answers "" rather than null. The distinction
  // counts: null makes the calling-application request fail as unregistered, while "" is the
  // identifier such applications' values are stored under.
  return identifier ? identifier : kr::Ref<KRStringRef>(KRSTR(""));
}

// Never holds null, which lets registeredBundleIdentifier call through it unchecked; the setter
// keeps this by turning null into the default lookup.
std::atomic<RegisteredApplicationLookup> gLookup{&bundleTableLookup};

}  // namespace

kr::Ref<KRStringRef> registeredBundleIdentifier(const FSNode* node) {
  return node ? gLookup.load(std::memory_order_acquire)(node) : nullptr;
}

// Returns the lookup that was in place, so a caller can put it back later. Passing null restores
// the database lookup.
RegisteredApplicationLookup setRegisteredApplicationLookup(RegisteredApplicationLookup lookup) noexcept {
  return gLookup.exchange(lookup ? lookup : &bundleTableLookup, std::memory_order_acq_rel);
}

void getPreferences(MapDB::ReadService&, RZDWQConnection&, Quaybell::ServiceArguments, RZDWQReply reply) {
  kr::Ref<KRDictionaryRef> tree = PrefsStorage::GetShared().getAllPreferences();
  // An empty dictionary stands in for a missing tree, because fetchPreferences takes a reply
  // without a dictionary as a failure.
  if (!tree)
    tree = kr::adopt(KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                        &kKRTypeDictionaryValueCallBacks));
  reply({object(tree.get()), nullptr});
}

// Checks the peer and the inputs first, then makes the node, gives it the recorded identifier and
// stores the value. A refusal goes through the service; once the checks have passed, a failure is
// an ordinary reply of false with its error.
void setPreferenceValue(ModifyDB::ModifyService& service, RZDWQConnection& peer, Quaybell::ServiceArguments arguments,
                        RZDWQReply reply) {
  if (!ModifyDB::peerMayModifyDatabase(peer))
    return refuseChange(service, peer, kSetPreferenceValue, "the process may not change the database",
                        kQBPermissionErr, nullptr, reply);
  // May be null, and is not rejected: that is the request to remove the stored value.
  KRTypeRef value = rz::handle<KRTypeRef>(arguments.object(0));
  KRStringRef key = arguments.get<KRStringRef>(1);
  KRURLRef application = arguments.get<KRURLRef>(2);
  if (!key || !isFileURL(application))
    return refuseChange(service, peer, kSetPreferenceValue, "no key, or no file URL", kQBParamErr, "bad inputs",
                        reply);
  KRURLRef url = static_cast<KRURLRef>(application);
  Boolean sandboxed = false;
  _QBIsDWQConnectionSandboxed(peer.dwqConnection(), &sandboxed, nullptr);
  // Another application's value from a peer without the entitlement: the
  // system instance takes it only from the system's users.
  if (!sandboxed && !ModifyDB::peerMayMakeUncheckedRequest(peer) &&
      !_QBCheckEntitlementForDWQConnectionQuiet(peer.dwqConnection(), kr::constantString(kCanModifyPreferencesEntitlement)))
    return refuseChange(service, peer, kSetPreferenceValue,
                        "the system instance takes another application's value only from the system's users",
                        kQBPermissionErr, kCanModifyPreferencesEntitlement, reply);
  // A sandboxed peer must pass both tests, the entitlement in the peer's user scope and sight of
  // the application's metadata. The unsandboxed branch above is content with either of its two
  // conditions.
  if (sandboxed) {
    const audit_token_t token = peer.auditToken();
    if (!_QBCheckEntitlementForDWQConnectionInScope(peer.dwqConnection(), kr::constantString(kCanModifyPreferencesEntitlement),
                                                    DWQ_SCOPE_PEER_USER) ||
        !FSNodeSandbox::canReadMetadataOfURLFromSandboxWithAuditToken(url, &token))
      return refuseChange(service, peer, kSetPreferenceValue,
                          "a sandboxed process without the entitlement, or one that may not see the application",
                          kQBPermissionErr, nullptr, reply);
  }
  kr::Ref<const RZError> failure;
  kr::Ref<FSNode> node = FSNode::nodeWithURL(url, 0, &failure);
  if (!node) return replyChange(reply, false, failure);
  // The identifier the database records counts for a registered
  // application, not what the item on disk says now.
  inDatabaseRead([&] {
    // Placed on the node because setValueForNode is called below without an identifier and so uses
    // the node's own. This must come before that call; an unregistered application keeps the
    // identifier of its item on disk.
    if (kr::Ref<KRStringRef> identifier = registeredBundleIdentifier(node.get()))
      node->setTemporaryResourceValue(rz::object(identifier.get()), FSNodeBundleIdentifierKey());
  });
  const bool succeeded = PrefsStorage::GetShared().setValueForNode(key, node.get(), value, &failure);
  replyChange(reply, succeeded, failure);
}

// Differs from setPreferenceValue in that the caller cannot name an application, so no entitlement
// is asked for; the keys are limited instead. The application must also be registered, where the
// other request accepts an unregistered one.
void setPreferenceValueForCallingApplication(ModifyDB::ModifyService& service, RZDWQConnection& peer,
                                             Quaybell::ServiceArguments arguments, RZDWQReply reply) {
  if (!ModifyDB::peerMayModifyDatabase(peer))
    return refuseChange(service, peer, kSetPreferenceValueForCallingApplication,
                        "the process may not change the database", kQBPermissionErr, nullptr, reply);
  KRTypeRef value = rz::handle<KRTypeRef>(arguments.object(0));
  KRStringRef key = arguments.get<KRStringRef>(1);
  if (!PrefsStorage::preferenceKeyMayBeSelfSet(key))
    return refuseChange(service, peer, kSetPreferenceValueForCallingApplication, "the key may not be set by the caller",
                        kQBParamErr, "prefKey", reply);
  const audit_token_t token = peer.auditToken();
  // A null token or a process without a bundle leaves the node null, and both end in the same
  // refusal below.
  kr::Ref<KRURLRef> bundle = sys::isNullAuditToken(token) ? nullptr : kr::adopt(_QBCopyBundleURLForAuditToken(&token, false));
  kr::Ref<FSNode> node = bundle ? FSNode::nodeWithURL(bundle.get(), 0, nullptr) : nullptr;
  if (!node)
    return refuseChange(service, peer, kSetPreferenceValueForCallingApplication, "the caller has no application",
                        kQBProcessNotFoundErr, nullptr, reply);
  // Kept apart because they lead to different answers: not found is refused as an unknown process,
  // while found but not stored is replied with the store's error.
  bool found = false, succeeded = false;
  kr::Ref<const RZError> failure;
  inDatabaseRead([&] {
    kr::Ref<KRStringRef> identifier = registeredBundleIdentifier(node.get());
    // Leaves only the block, with found still false; the refusal is sent after the database read
    // has ended.
    if (!identifier) return;
    found = true;
    node->setTemporaryResourceValue(rz::object(identifier.get()), FSNodeBundleIdentifierKey());
    succeeded = PrefsStorage::GetShared().setValueForNode(key, node.get(), value, &failure);
  });
  if (!found)
    return refuseChange(service, peer, kSetPreferenceValueForCallingApplication,
                        "the caller's application is not registered", kQBProcessNotFoundErr, nullptr, reply);
  replyChange(reply, succeeded, failure);
}

}  // namespace Quaybell::PrefsRequests

// Other sources reach the registration through this function, as addRequests is local to this one.
void Quaybell::Installation::installPrefsStorageRequests() {
  Quaybell::PrefsRequests::addRequests();
}
