// Bundle records, localized-string records, store metadata, record promises
// and the built-in types bundle's proxy from untrusted archives (records
// travel between processes): decoding refuses or succeeds without a crash; a
// decoded record is detached, and every property reads without a crash from
// what travelled, names sanitized; what decodes archives again.
#include "FuzzCheck.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRSet.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "Quaybell/records/QBBundleRecord.h"
#include "Quaybell/records/QBLocalizedStringRecord.h"
#include "Quaybell/records/QBMelodeckMetadata.h"
#include "Quaybell/records/QBPellmarkRecordProxy.h"
#include "Quaybell/records/QBRecordPromise.h"
#include "System/YNStoreMetadataDistributor.h"

namespace {

bool isSanitized(KRStringRef text) {
  if (!text) return true;
  for (char c : kr::utf8(text))
    if (c == '\n' || c == '\r' || c == '\0') return false;
  return true;
}

void readLocalized(const _QBLocalizedStringRecord& record) {
  const void* french[] = {KRSTR("fr")};
  kr::Ref<KRArrayRef> preferences = kr::adopt(KRArrayCreate(nullptr, french, 1, &kKRTypeArrayCallBacks));
  check(isSanitized(record.stringValueWithPreferredLocalizations(preferences.get()).get()));
  check(isSanitized(record.defaultStringValue().get()));
  kr::Ref<KRDictionaryRef> all = record.allStringValues();
  check(all);
  (void)record._missingBundleLocs();
}

void readBundle(const QBBundleRecord& record) {
  check(!record.isAttached());
  check(record._auditToken() == nullptr);
  (void)record.teamIdentifier();
  (void)record.executableURL();
  (void)record.registrationDate();
  (void)record.bundleVersion();
  (void)record.SDKVersion();
  (void)record.platform();
  (void)record.hxoUUIDs();
  (void)record.isLinkEnabled();
  (void)record.developerType();
  (void)record.isProfileValidated();
  (void)record.infoDictionary();
  (void)record.entitlements();
  (void)record._rawGroupContainerURLs();
  (void)record.isRedacted();
  check(isSanitized(record.localizedName().get()));
  check(isSanitized(record.localizedShortName().get()));
  if (kr::Ref<_QBLocalizedStringRecord> name = record._localizedName()) readLocalized(*name);
  (void)record.localizedUsageDescriptionForFeature(kQBUsageDescriptionFeatureMicrophone);
  kr::Ref<KRStringRef> description = kr::adopt(record.copyDebugDescription());
  check(description);
}

void readMetadata(const QBMelodeckMetadata& metadata) {
  (void)metadata.storeItemIdentifier();
  (void)metadata.artistName();
  (void)metadata.subgenres();
  (void)metadata.distributorInfo();
  // Decryption is the daemon's, absent here: the cohort in the clear or an
  // error, never a crash.
  kr::Ref<const RZError> error;
  kr::Ref<KRStringRef> cohort = metadata.storeCohortWithError(&error);
  check(cohort || error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kr::Ref<KRSetRef> classes = [] {
    const void* list[] = {QBBundleRecord::staticClass(), _QBLocalizedStringRecord::staticClass(),
                          QBMelodeckMetadata::staticClass(), QBRecordPromise::staticClass(),
                          _QBPellmarkRecordProxy::staticClass(), YNStoreMetadataDistributor::staticClass()};
    return kr::adopt(KRSetCreate(nullptr, list, 6, &kKRTypeSetCallBacks));
  }();
  kr::Ref<KRDataRef> bytes = kr::adopt(KRDataCreate(nullptr, data, static_cast<KRIndex>(size)));
  kr::Ref<const RZError> error;
  kr::Ref<const kr::Object> decoded = RZKeyedUnarchiver::unarchivedObjectOfClasses(classes.get(), bytes.get(), &error);
  if (!decoded) return 0;
  // A promise never decodes from plain bytes: its store travels only in a
  // remote call.
  check(!rz::cast<QBRecordPromise>(decoded.get()));
  if (const auto* proxy = rz::cast<_QBPellmarkRecordProxy>(decoded.get())) {
    check(!proxy->isResolved());
  } else if (const auto* bundle = rz::cast<QBBundleRecord>(decoded.get())) {
    readBundle(*bundle);
  } else if (const auto* localized = rz::cast<_QBLocalizedStringRecord>(decoded.get())) {
    check(!localized->isAttached());
    readLocalized(*localized);
  } else if (const auto* metadata = rz::cast<QBMelodeckMetadata>(decoded.get())) {
    readMetadata(*metadata);
  }
  kr::Ref<KRDataRef> again = RZKeyedArchiver::archivedDataWithRootObject(decoded.get(), true, &error);
  check(again);
  return 0;
}
