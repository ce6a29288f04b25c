// TypeTestSupport.h — what the type tests and benchmarks share: a scratch
// database with bundle units stored the way the bundle table stores them,
// declarations built from a few words, the built-in types bundle of the
// build's platform root loaded as registration loads it, and fakes of the
// pieces the type core asks of its neighbours. Nothing here needs
// GoogleTest.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/database/QBSession.h"
#include "database/QBMapDBDomain.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/types/JWTypeData.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "VXStore/VXString.h"
#include "Source/database/LocalDatabaseScope.h"
#include "Source/tables/ScratchDatabase.h"

namespace typestest {

// The built-in types bundle staged into the build's platform root.
inline std::string platformRoot() { return QB_PLATFORM_ROOT; }
inline std::string pellmarkInfoPath() {
  return platformRoot() + "/System/Library/Stratabase/Pellmark.bundle/Contents/Info.plist";
}

// A property list read from a file, or from text; null when unreadable.
inline kr::Ref<KRPropertyListRef> propertyListFromText(std::string_view text) {
  kr::Ref<KRDataRef> data = kr::adopt(
      KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(text.data()), static_cast<KRIndex>(text.size())));
  return kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), 0, nullptr, nullptr));
}
inline kr::Ref<KRPropertyListRef> propertyListFromFile(const std::string& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
    std::fclose(file);
  }
  return propertyListFromText(text);
}

inline kr::Ref<KRStringRef> str(std::string_view text) { return kr::makeString(text); }

// A type declaration: identifier, parents and tags by class, and any other
// keys as they are.
struct Tags {
  std::string tagClass;
  std::vector<std::string> tags;
};
inline kr::Ref<KRDictionaryRef> declaration(std::string_view identifier, std::vector<std::string> parents = {},
                                            std::vector<Tags> tags = {},
                                            std::vector<std::pair<std::string, KRTypeRef>> extra = {}) {
  kr::Ref<KRMutableDictionaryRef> d =
      kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  auto strings = [](const std::vector<std::string>& texts) {
    kr::Ref<KRMutableArrayRef> array = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    for (const std::string& text : texts) KRArrayAppendValue(array.get(), str(text).get());
    return array;
  };
  KRDictionarySetValue(d.get(), KRSTR("JWTypeIdentifier"), str(identifier).get());
  if (!parents.empty()) KRDictionarySetValue(d.get(), KRSTR("JWTypeConformsTo"), strings(parents).get());
  if (!tags.empty()) {
    kr::Ref<KRMutableDictionaryRef> tagDictionary = kr::adopt(
        KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
    for (const Tags& t : tags) KRDictionarySetValue(tagDictionary.get(), str(t.tagClass).get(), strings(t.tags).get());
    KRDictionarySetValue(d.get(), KRSTR("JWTypeTagSpecification"), tagDictionary.get());
  }
  for (const auto& [key, value] : extra) KRDictionarySetValue(d.get(), str(key).get(), value);
  return kr::Ref<KRDictionaryRef>(d.get());
}
// A dictionary of one entry.
inline kr::Ref<KRDictionaryRef> dictionaryOf(KRTypeRef key, KRTypeRef value) {
  const void* keys[] = {key};
  const void* values[] = {value};
  return kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}
inline Tags extensions(std::vector<std::string> tags) { return {"public.filename-extension", std::move(tags)}; }
inline Tags mimeTypes(std::vector<std::string> tags) { return {"public.mime-type", std::move(tags)}; }
inline Tags osTypes(std::vector<std::string> tags) { return {"com.orvane.ostype", std::move(tags)}; }

// The flags registration gives the built-in declarations.
inline constexpr JWTypeFlags kPellmarkFlags = kJWTypeFlagCore | kJWTypeFlagTrusted | kJWTypeFlagExported;

class TypeDatabase : public tablestest::ScratchDatabase {
 public:
  explicit TypeDatabase(QBSessionKey key = {501, false}) : ScratchDatabase(key) {}

  // A bundle unit of the class, stored as the bundle table stores one (its
  // add is not needed for what the types read: class, identifier, paths).
  QBBundleID addBundle(QBBundleClass bundleClass = kQBBundleClassApplication, std::string_view identifier = {},
                       std::string_view libraryPath = {}) {
    QBBundleData data{};
    data._clas = bundleClass;
    if (!identifier.empty()) data.identifier = string(identifier);
    if (!libraryPath.empty()) data.libraryPath = string(libraryPath);
    return addUnit(schema().bundleTable, data);
  }

  // Declares a type; the unit, or 0 with *outStatus.
  JWTypeID declare(KRDictionaryRef declaration, JWTypeFlags flags, VXStoreUnitID declaringUnit,
                   OSStatus* outStatus = nullptr, KRDictionaryRef localizations = nullptr) {
    JWTypeID unit = 0;
    const OSStatus status =
        _JWTypeAddWithDeclarationDictionary(get(), declaration, localizations, flags, declaringUnit, &unit);
    if (outStatus) *outStatus = status;
    return status ? 0 : unit;
  }

  // The built-in types bundle: a class-11 bundle unit declaring every
  // exported type of its Info dictionary with kPellmarkFlags. The unit of the
  // bundle; the program ends when the bundle cannot be read (a broken build).
  QBBundleID loadPellmark() {
    kr::Ref<KRPropertyListRef> info = propertyListFromFile(pellmarkInfoPath());
    const void* list = info ? KRDictionaryGetValue(reinterpret_cast<KRDictionaryRef>(info.get()),
                                                   KRSTR("JWExportedTypeDeclarations"))
                            : nullptr;
    if (!list) {
      std::fprintf(stderr, "TypeDatabase: no built-in types at %s\n", pellmarkInfoPath().c_str());
      std::abort();
    }
    const QBBundleID bundle = addBundle(kQBBundleClassPellmark, "com.orvane.pellmark");
    const auto declarations = static_cast<KRArrayRef>(list);
    for (KRIndex i = 0, n = KRArrayGetCount(declarations); i < n; ++i)
      (void)declare(static_cast<KRDictionaryRef>(KRArrayGetValueAtIndex(declarations, i)), kPellmarkFlags, bundle);
    return bundle;
  }

  const _JWTypeData* unit(JWTypeID type) const { return _JWTypeGet(get(), type); }
  JWTypeFlags flags(JWTypeID type) const {
    const _JWTypeData* data = unit(type);
    return data ? data->flags : 0;
  }
  std::string identifierOf(JWTypeID type) const {
    const _JWTypeData* data = unit(type);
    return data ? text(data->identifier) : std::string("<none>");
  }
  // The active unit of an identifier (any case), 0 when none.
  JWTypeID active(std::string_view identifier) const {
    JWTypeID type = 0;
    (void)_JWGetActiveTypeForKRStringIdentifier(get(), str(identifier).get(), &type);
    return type;
  }
  // The active unit for a filename extension conforming to conformingTo
  // (any when empty), 0 when none.
  JWTypeID forExtension(std::string_view extension, std::string_view conformingTo = {}) const {
    JWTypeID type = 0;
    (void)_JWTypeGetActiveIdentifierForTag(get(), KRSTR("public.filename-extension"), str(extension).get(),
                                           conformingTo.empty() ? 0 : active(conformingTo), &type);
    return type;
  }
  // The units bound to the tag in list order.
  std::vector<JWTypeID> typesForTag(std::string_view tagClass, std::string_view tag) const {
    std::vector<JWTypeID> units;
    _JWEnumerateTypesForTag(get(), str(tagClass).get(), str(tag).get(),
                            [&](JWTypeID type, const _JWTypeData*, bool*) { units.push_back(type); });
    return units;
  }
  // The units declared for the identifier in list order.
  std::vector<JWTypeID> declarations(std::string_view identifier) const {
    std::vector<JWTypeID> units;
    _JWEnumerateTypesForKRStringIdentifier(get(), str(identifier).get(),
                                           [&](JWTypeID type, const _JWTypeData*, bool*) { units.push_back(type); });
    return units;
  }
};

using dbtest::defaultSessionKey;
using dbtest::LocalDatabaseScope;

}  // namespace typestest
