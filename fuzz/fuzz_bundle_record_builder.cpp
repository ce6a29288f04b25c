// The bundle record builder on arbitrary property lists (a bundle's
// Info.plist and its install dictionary are outside input): the input is
// split at the first NUL byte into a registration and an install property
// list; whatever they hold, the parses never crash, fail only for a value that
// is not a dictionary, and leave every object field of its own type. The
// record is then built and registered in a scratch database, which must
// validate afterwards: a registration that fails leaves no unit of any table
// behind (no alias, string, array or property list), one that succeeds
// gives everything back when its unit is removed.
#include <cstdint>
#include <cstdlib>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRPropertyList.h"
#include "Log/Sink.h"
#include "NotifyFolderFuzzing.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Source/tables/BundleFixtures.h"
#include "VXStore/VXStore.h"
#include "bundlereading/QBBundleRecordBuilder.h"

namespace {

// Removing a registered unit commits the database, which posts a notification.
QB_FUZZ_PRIVATE_NOTIFY_FOLDER("bundle_record_builder");

kr::Ref<KRPropertyListRef> parse(const uint8_t* data, size_t size) {
  kr::Ref<KRDataRef> bytes = kr::adopt(KRDataCreate(nullptr, data, static_cast<KRIndex>(size)));
  return kr::adopt(KRPropertyListCreateWithData(nullptr, bytes, kKRPropertyListImmutable, nullptr, nullptr));
}

bool isDictionary(KRTypeRef value) { return value && KRGetTypeID(value) == KRDictionaryGetTypeID(); }

template <class T>
void expectType(const kr::Ref<T>& field, KRTypeID type) {
  if (field && KRGetTypeID(field.get()) != type) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Log::CaptureSink* quiet = new Log::CaptureSink(Log::Level::Fault);  // the parses' info lines
  (void)quiet;
  size_t split = 0;
  while (split < size && data[split] != 0) ++split;
  kr::Ref<KRPropertyListRef> info = parse(data, split);
  kr::Ref<KRPropertyListRef> install = split < size ? parse(data + split + 1, size - split - 1) : nullptr;

  kr::Ref<QBRegistrationInfo> request = QBRegistrationInfo::init();
  request->bundleClass = 2;
  request->options = kQBRegisterInstallation;
  static const char kPath[] = "/Applications/Fuzzed.app";
  kr::Ref<KRDataRef> bookmark =
      kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(kPath), KRIndex(sizeof kPath - 1)));
  tablestest::ScratchDatabase db;
  const tablestest::StoreCensus before = tablestest::StoreCensus::of(db.store());
  Quaybell::QBBundleRecordBuilder builder;
  builder.setRegistrationInfo(request.get(), bookmark.get());
  builder.setDatabase(db);
  if (builder.parseInfoPlist(info.get()) != isDictionary(info.get())) std::abort();
  if (builder.parseInstallationInfo(install.get()) != (!install || isDictionary(install.get()))) std::abort();
  if (isDictionary(info.get())) {
    KRDictionaryRef d = static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(info.get()));
    builder.parseActivityTypesFromDictionary(d);
    builder.parseRZExtensionSDKDefinitionsFromDictionary(d);
    builder.parseCDHashesFromDictionary(d);
  }
  const Quaybell::QBBundleRecordState& s = builder.state();
  for (const auto* text : {&s.identifier, &s.version, &s.displayName, &s.execPath, &s.teamID, &s.categoryType})
    expectType(*text, KRStringGetTypeID());
  for (const auto* list : {&s.documentClaims, &s.URLClaims, &s.iconFileNames, &s.deviceFamily, &s.activityTypes,
                           &s.bundlePersonas, &s.trustedCDHashesForArchitectures})
    expectType(*list, KRArrayGetTypeID());
  for (const auto* table : {&s.entitlements, &s.iconsDict, &s.localizedStrings, &s.extensionSDK, &s.deployraIDs})
    expectType(*table, KRDictionaryGetTypeID());

  const uint32_t unit = builder.registerBundleRecord(nullptr);
  if (!_VXStoreValidate(db.store(), kVXStoreValidateContents)) std::abort();
  if (unit) {
    if (_QBBundleRemove(db, unit, false) != 0) std::abort();
    if (!_VXStoreValidate(db.store(), kVXStoreValidateContents)) std::abort();
  }
  if (!(tablestest::StoreCensus::of(db.store()) == before)) std::abort();
  return 0;
}
