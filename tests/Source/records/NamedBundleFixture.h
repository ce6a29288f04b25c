// NamedBundleFixture.h — the bundle unit the bundle record tests and
// benchmarks share: a folder application "com.example.Viewer" that declares
// the display name "Sample Viewer", stored in English and French with that
// name as its default. Needs no GoogleTest.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Source/tables/ScratchDatabase.h"
#include "tables/QBLocalizedString.h"
#include "Quaybell/tables/QBBundleData.h"

namespace recordstest {

inline QBBundleData namedBundleData(const tablestest::ScratchDatabase& db) {
  QBBundleData data{};
  data._clas = kQBBundleClassApplication;
  data._itemFlags = kQBBundleItemIsContainer;
  data._bundleFlags = kQBBundleFlagDeclaresDisplayName;
  data.base.exactIdentifier = db.string("com.example.Viewer");
  data.base.displayName = db.string("Sample Viewer");
  kr::Ref<KRMutableDictionaryRef> names = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(names.get(), KRSTR("en"), KRSTR("Sample Viewer"));
  KRDictionarySetValue(names.get(), KRSTR("fr"), KRSTR("Visionneuse"));
  data.base.localizedDisplayName = Quaybell::LocalizedString::Add(db.get(), names.get(), KRSTR("Sample Viewer"));
  return data;
}

}  // namespace recordstest
