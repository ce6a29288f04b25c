// Application install metadata and identifiers: where the application was
// installed from, the identifiers the install machinery recorded, the
// per-vendor device identifier asked of the daemon, the answers this
// platform fixes (update availability, advertising identifier, store
// metadata) and a readable list of the bundle's plug-in units.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBNameBasedUUID.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/tables/QBAlias.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBLazyPropertyList.h"
#include "Quaybell/tables/QBPluginData.h"
#include "VXStore/VXArray.h"
#include "base/QBAssertions.h"
#include "filesystem/FSNode.h"
#include "base/QBErrors.h"
#include "records/QBApplicationRecordUnit.h"
#include "records/QBRecordContext.h"
#include "records/QBRecordValues.h"
#include "tables/QBDaemonServices.h"
#include "tables/QBSecurityServices.h"

using namespace Quaybell;
using Quaybell::Record::Value;
using Quaybell::Record::valueAs;

namespace {

// Answers install-related questions about an application record from its stored bundle data, from
// the daemon and security services, or with fixed replies. Stored properties are fetched as
// generic values under the selectors below and then turned into their typed results. The three
// numeric identifiers share one sensitive-data proxy, and the distributor check builds on the
// Melodeck metadata. Depending on the method, a failure shows as an error out-parameter, a
// completion call, or just a null, zero or false answer.
const RZSelector kBundleContainerURL = RZSelector::named("bundleContainerURL");
const RZSelector kUniqueInstallIdentifier = RZSelector::named("uniqueInstallIdentifier");
const RZSelector kInstallSessionIdentifier = RZSelector::named("installSessionIdentifier");
const RZSelector kMelodeckMetadata = RZSelector::named("MelodeckMetadata");
const RZSelector kSensitiveDataProxy = RZSelector::named("sensitiveDataProxy");

constexpr uint64_t kIdentifierForVendor = 0;
constexpr uint64_t kAdvertisingIdentifier = 1;

kr::Ref<const RZError> errorWithDescription(OSStatus status, const char* function, std::string_view description) {
  return makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, status, function, __LINE__, description);
}

// The install machinery's identifier under key when it is data.
Value installIdentifier(QBContext* context, const QBBundleData& data, KRStringRef key) {
  // Zero means the bundle has no such list, so nothing is loaded.
  if (!data.deployraIDs) return Value();
  kr::Ref<const QBPropertyList> ids = _QBLazyPropertyList::lazyPropertyListWithContext(context, data.deployraIDs);
  return ids ? ids->objectForKey(key, RZClass::data()) : Value();
}

std::string hex(uint64_t value) {
  // A 64-bit value needs at most 16 hex digits, plus one byte for the terminator. There is no
  // prefix or padding: 255 becomes "ff".
  char text[17];
  std::snprintf(text, sizeof text, "%" PRIx64, value);
  return text;
}

// Null becomes empty text, so a missing identifier shows as a pair of quotes and the description
// carries on.
std::string utf8(const kr::Ref<KRStringRef>& string) { return string ? std::string(kr::utf8(string.get())) : ""; }

// "plugins for bundle <unit>:" and a line per plug-in unit of the bundle.
kr::Ref<KRStringRef> diagnosticDescription(QBContext* context, VXStoreUnitID unit, const QBBundleData& data) {
  std::string text = "plugins for bundle " + hex(unit) + ":";
  // Without plug-ins the text is the heading line alone, not null.
  if (data.plugins)
    _VXArrayEnumerateAllValues(context->db->store(), data.plugins, [&](uint32_t, uint32_t plugin, bool*) {
      text += "\nplugin unit " + hex(plugin);
      const QBPluginData* found = _QBGetPlugin(context->db.get(), plugin);
      if (!found) {
        text += " was not found in the database!";
        // Leaves only this callback, so the enumeration goes on to the next plug-in.
        return;
      }
      // The effective identifier takes precedence; the plain one is used only when the effective
      // one is zero.
      const VXStringID identifier = found->effectiveIdentifier ? found->effectiveIdentifier : found->identifier;
      text += " with bundleID \"" + utf8(Record::storeStringOf(context, identifier)) + "\" is for EPID \"" +
              utf8(Record::storeStringOf(context, found->rawExtensionPointIdentifier)) + "\"";
    });
  // The new string has its own copy of the bytes, so the local text may go away on return.
  return kr::adopt(KRStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                           KRIndex(text.size()), kKRStringEncodingUTF8, false));
}

}  // namespace

// Resolves the container alias to a file node and returns the node's URL. The answer is null when
// the bundle has no such alias or when resolving gives no initialized node.
kr::Ref<KRURLRef> QBApplicationRecord::bundleContainerURL() const {
  return valueAs<KRURLRef>(fromUnit<Value>(kBundleContainerURL,
                                           [](QBContext* context, const QBBundleData& data) -> Value {
                                             if (!data.appContainerAlias) return Value();
                                             // Declared outside the block because the result is
                                             // read after the block has run.
                                             kr::Ref<FSNode> node;
                                             __QBRECORD_IS_PERFORMING_IO_FOR_A_CALLER__([&] {
                                               node = kr::adopt(_QBAliasCopyResolvedNode(
                                                   context->db.get(), data.appContainerAlias, nullptr, nullptr,
                                                   nullptr));
                                             });
                                             return node && node->isInitialized() ? Value(rz::object(node->URL()))
                                                                                  : Value();
                                           }),
                           KRURLGetTypeID());
}

// Null when the bundle has no recorded identifiers or holds no data under this key;
// installSessionIdentifier follows the same path with another key.
kr::Ref<KRDataRef> QBApplicationRecord::uniqueInstallIdentifier() const {
  return valueAs<KRDataRef>(fromUnit<Value>(kUniqueInstallIdentifier,
                                            [](QBContext* context, const QBBundleData& data) {
                                              return installIdentifier(context, data, KRSTR("UniqueInstallID"));
                                            }),
                            KRDataGetTypeID());
}

kr::Ref<KRDataRef> QBApplicationRecord::installSessionIdentifier() const {
  return valueAs<KRDataRef>(fromUnit<Value>(kInstallSessionIdentifier,
                                            [](QBContext* context, const QBBundleData& data) {
                                              return installIdentifier(context, data, KRSTR("InstallSessionID"));
                                            }),
                            KRDataGetTypeID());
}

kr::Ref<const QBMelodeckMetadata> QBApplicationRecord::MelodeckMetadata() const {
  Value metadata = fromUnit<Value>(kMelodeckMetadata, [](QBContext* context, const QBBundleData& data) {
    return Value(QBMelodeckMetadata::_initWithContext(context, &data).get());
  });
  // The metadata travelled through fromUnit as a generic value, so it is cast back here; an empty
  // value ends as null.
  return kr::Ref<const QBMelodeckMetadata>(rz::cast<QBMelodeckMetadata>(metadata.get()));
}

kr::Ref<const _QBApplicationSensitiveDataProxy> QBApplicationRecord::sensitiveDataProxy() const {
  // Uses cachedProperty directly because the proxy needs the unit ID, which the callbacks given to
  // fromUnit do not receive. The callback must therefore check for itself that the bytes are
  // bundle data.
  Value proxy = cachedProperty<Value>(
      kSensitiveDataProxy, [](QBContext* context, VXStoreTableID table, VXStoreUnitID unit, const void* bytes) {
        const QBBundleData* data = Record::bundleData(context, table, bytes);
        return data ? Value(_QBApplicationSensitiveDataProxy::initWithContext(context, unit, *data).get()) : Value();
      });
  return kr::Ref<const _QBApplicationSensitiveDataProxy>(rz::cast<_QBApplicationSensitiveDataProxy>(proxy.get()));
}

uint64_t QBApplicationRecord::applicationZQID() const {
  kr::Ref<const _QBApplicationSensitiveDataProxy> proxy = sensitiveDataProxy();
  // Zero also stands for a missing proxy, so callers cannot tell that case from a proxy that
  // itself reports zero. The next two getters behave alike.
  return proxy ? proxy->applicationZQID() : 0;
}

uint64_t QBApplicationRecord::applicationDownloaderZQID() const {
  kr::Ref<const _QBApplicationSensitiveDataProxy> proxy = sensitiveDataProxy();
  return proxy ? proxy->downloaderZQID() : 0;
}

uint64_t QBApplicationRecord::applicationFamilyID() const {
  kr::Ref<const _QBApplicationSensitiveDataProxy> proxy = sensitiveDataProxy();
  return proxy ? proxy->familyID() : 0;
}

// Follows the chain from metadata to distributor to identifier, where each missing link makes the
// next one null.
bool QBApplicationRecord::isInstalledFromDistributorOrWeb() const {
  kr::Ref<const QBMelodeckMetadata> metadata = MelodeckMetadata();
  kr::Ref<const YNStoreMetadataDistributor> distributor = metadata ? metadata->distributorInfo() : nullptr;
  kr::Ref<KRStringRef> identifier = distributor ? distributor->distributorID() : nullptr;
  // An application without a distributor identifier counts as not installed that way.
  if (!identifier) return false;
  // The comparison is on the whole identifier: one equal to either string gives false, and any
  // other gives true.
  return !KREqual(identifier.get(), KRSTR("com.orvane.Wickmart")) &&
         !KREqual(identifier.get(), KRSTR("com.orvane.Trialwing"));
}

bool QBApplicationRecord::isAnyRegisteredApplicationInstalledFromDistributorOrWeb() {
  // Per bundle identifier the installed application, else its placeholder.
  kr::Ref<QBEnumerator> applications = enumeratorWithOptions(QBApplicationEnumerationOptions(192));
  if (!applications) return false;
  // Stops at the first match. When nothing matches, the metadata of each enumerated application
  // has been consulted, so a false answer costs the most.
  while (kr::Ref<const kr::Object> next = applications->nextObject())
    if (const auto* application = rz::cast<QBApplicationRecord>(next.get());
        application && application->isInstalledFromDistributorOrWeb())
      return true;
  return false;
}

// Asks the daemon for the identifier that belongs to this record's URL and takes ownership of the
// UUID it returns.
kr::Ref<KRUUIDRef> QBApplicationRecord::deviceIdentifierForVendor() const {
  kr::Ref<const RZError> error;
  kr::Ref<KRURLRef> url = URL();
  kr::Ref<KRUUIDRef> identifier = kr::adopt(
      daemonServices()._QBDDeviceIdentifierService_getIdentifier(kIdentifierForVendor, url.get(), &error));
  // A null identifier without an error is returned without a log entry. The bundle identifier is
  // marked private in the message.
  if (!identifier && error)
    QB_LOG_ERROR(*_QBRecordLog(), "Error getting identifier for vendor for %{private}@: %@", bundleIdentifier(),
                 error.get());
  return identifier;
}

kr::Ref<KRUUIDRef> QBApplicationRecord::deviceIdentifierForAdvertising() const {
  // The answer does not depend on the record, and the daemon is not asked.
  return kr::adopt(_QB_nullUUID());
}

void QBApplicationRecord::clearAdvertisingIdentifier() const {
  // The request carries only the type and nothing of this record, so it is not tied to the
  // application it is called on.
  daemonServices()._QBDDeviceIdentifierService_clearAllIdentifiersOfType(kAdvertisingIdentifier);
}

KRDictionaryRef QBApplicationRecord::bundleMetadataReturningError(kr::Ref<const RZError>* error) const {
  // The error is optional, but the result is null either way.
  if (error)
    *error = errorWithDescription(kQBUnimplementedErr, __PRETTY_FUNCTION__,
                                  "This platform does not use the Deployra framework.");
  return nullptr;
}

// Turns a single change into a one-entry dictionary and passes it to the method for many
// applications, so both end in the same reply. A missing bundle identifier is caught first,
// because it could not serve as a dictionary key, and is reported as a parameter error.
void QBApplicationRecord::setUpdateAvailability(uint64_t availability,
                                                const UpdateAvailabilityCompletion& completion) const {
  KRStringRef identifier = bundleIdentifier();
  if (!identifier) {
    if (completion)
      completion(false, errorWithDescription(kQBParamErr, __PRETTY_FUNCTION__,
                                             "This application does not have a bundle identifier and cannot have its "
                                             "updateAvailability property modified.")
                            .get());
    return;
  }
  kr::Ref<KRNumberRef> value = kr::adopt(_KRNumberCreateWithUInt64(nullptr, availability));
  // The create function expects arrays of pointers, so the address of one variable serves as an
  // array of length one. The type callbacks make the dictionary retain both objects.
  const void* key = identifier;
  const void* number = value.get();
  kr::Ref<KRDictionaryRef> one = kr::adopt(
      KRDictionaryCreate(nullptr, &key, &number, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  setUpdateAvailabilityForApplicationsWithBundleIdentifiers(one.get(), completion);
}

// Reads nothing from the dictionary. The completion, if given, runs before this returns, with
// false and an unimplemented error.
void QBApplicationRecord::setUpdateAvailabilityForApplicationsWithBundleIdentifiers(
    KRDictionaryRef, const UpdateAvailabilityCompletion& completion) {
  if (completion)
    completion(false, errorWithDescription(kQBUnimplementedErr, __PRETTY_FUNCTION__,
                                           "This platform does not support setting the updateAvailability property "
                                           "of an application record.")
                          .get());
}

void QBApplicationRecord::getFleetwardPolicyWithCompletionHandler(
    const std::function<void(uint64_t policy)>& completion) const {
  // The policy can be delivered only through the handler, so its absence is raised as a caller's
  // mistake before the service is asked.
  if (!completion)
    raiseAssertionFailure("-[QBApplicationRecord(Fleetward) getFleetwardPolicyWithCompletionHandler:]",
                          "QBApplicationRecord+Fleetward", "completionHandler != nil");
  securityServices()._QBGetYBRPolicyWithCompletionHandler(bundleIdentifier(), completion);
}

bool QBApplicationRecord::getGenericTranslocationTargetURL(kr::Ref<KRURLRef>* url,
                                                           kr::Ref<const RZError>* error) const {
  // For an application that is not a wrapper, success comes with a null URL, so callers must check
  // the URL as well as the result.
  if (!isWrapper()) {
    if (url) *url = nullptr;
    return true;
  }
  kr::Ref<KRURLRef> target = kr::adopt(securityServices()._QBTargetGenericTranslocationURLForNode(_node(), error));
  // On failure the caller's url is left untouched, and the error is whatever the service stored.
  if (!target) return false;
  if (url) *url = target;
  return true;
}

// Describes the plug-ins from the unit at hand while the record is attached; otherwise it opens a
// context of its own and looks the bundle up by unitID.
kr::Ref<KRStringRef> QBApplicationRecord::getApplicationExtensionDiagnosticDescriptionWithError(
    kr::Ref<const RZError>* error) const {
  kr::Ref<KRStringRef> description;
  kr::Ref<const RZError> failure;
  _ifAttached(
      [&](QBContext* context, VXStoreTableID table, VXStoreUnitID unit, const void* bytes) {
        // The bytes may be cast to bundle data only if the unit comes from the bundle table.
        if (bytes && context && context->db && context->db->schema()->bundleTable == table)
          description = diagnosticDescription(context, unit, *static_cast<const QBBundleData*>(bytes));
        else
          failure = _QBMakeRZError(RZOSStatusErrorDomain, kQBApplicationNotFoundErr, nullptr);
      },
      [&] {
        // Must outlive each use of the context opened from it, so the description is built inside
        // this callback.
        Database::Context scoped;
        QBContext* context = Record::openContext(scoped, &failure);
        // The reason is already in failure, which openContext was given.
        if (!context) return;
        const QBBundleData* data = _QBBundleGet(context->db.get(), unitID());
        if (!data)
          failure = _QBMakeRZError(RZOSStatusErrorDomain, kQBApplicationNotFoundErr, nullptr);
        else
          description = diagnosticDescription(context, unitID(), *data);
      });
  // Written on success too, where it is null and replaces an older error in the caller's variable.
  if (error) *error = failure;
  return description;
}
