// Type declarations from any Info dictionary: the input's first byte picks
// the declaring bundle's flags, the rest is a property list (one declaration
// or a list of them, of any classes). Each is added over the built-in types
// in a scratch database, looked up, then removed again: afterwards the store
// must validate and hold exactly the units and the elections it had before.
// Tag look-ups of the identifiers (and of the input's bytes) in every tag
// class must answer what walking the bindings and looking up the lower-cased
// texts answer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPropertyList.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeData.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "Source/types/TypeTestSupport.h"
#include "VXStore/VXStore.h"
#include "VXStore/VXString.h"
#include "database/QBSchema.h"
#include "types/JWTypeLookup.h"

namespace {

// Identifiers whose elections the run must leave as they were.
const char* const kWatched[] = {"public.item",   "public.data",       "public.content",     "public.text",
                                "public.folder", "public.plain-text", "com.orvane.package", "public.image"};

struct World {
  typestest::TypeDatabase db;
  QBBundleID bundle = 0;
  uint32_t typeUnits = 0;
  std::vector<JWTypeID> watched;
  World() {
    (void)db.loadPellmark();
    bundle = db.addBundle(kQBBundleClassApplication, "org.sample.fuzzed");
    typeUnits = db.unitCount(db.schema().utypeTable);
    for (const char* identifier : kWatched) watched.push_back(db.active(identifier));
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

const JWTypeFlags kFlags[] = {
    typestest::kPellmarkFlags,
    0,  // imported by an untrusted bundle
    kJWTypeFlagExported,
    kJWTypeFlagExported | kJWTypeFlagTrusted,
    kJWTypeFlagTrusted,
    kJWTypeFlagOrvaneInternal | kJWTypeFlagExported | kJWTypeFlagTrusted,
};

std::string asciiLowered(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return lower;
}

// The tag in every tag class, spelt as given and with its class in upper
// case: the map, the folded tag and the active type are those of the slow
// forms.
void checkTagLookups(_QBDatabase* db, std::string_view tag, JWTypeID conformingTo) {
  using namespace Quaybell::Types;
  const std::string lowerTag = asciiLowered(tag);
  check(existingString(db, tag, true) == existingString(db, lowerTag, false));
  kr::Ref<KRStringRef> tagText = kr::makeString(std::string(tag));
  if (!tagText) return;  // not UTF-8
  for (QBBindingMapID map = 0; map < kQBBindingMapCount; ++map) {
    const char* name = Quaybell::Schema::kQBBindingInfo[map].tagClass;
    if (!name) continue;
    std::string upperClass(name);
    for (char& c : upperClass)
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    check(tagClassMap(db, upperClass) == _QBDatabaseFindBindingMapIndex(db, existingString(db, name, false)));
    JWTypeID expected = 0;
    _JWEnumerateTypesForTag(db, kr::makeString(name).get(), tagText.get(),
                            [&](JWTypeID unit, const _JWTypeData* data, bool* stop) {
                              if (!data->isActive() || (conformingTo && !_JWTypeConformsTo(db, unit, conformingTo)))
                                return;
                              expected = unit;
                              *stop = true;
                            });
    JWTypeID unit = 0;
    const _JWTypeData* found =
        _JWTypeGetActiveIdentifierForTag(db, kr::makeString(upperClass).get(), tagText.get(), conformingTo, &unit);
    check(unit == expected && (found != nullptr) == (expected != 0));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  World& w = world();
  const JWTypeFlags flags = kFlags[data[0] % (sizeof kFlags / sizeof kFlags[0])];
  kr::Ref<KRDataRef> bytes = kr::adopt(KRDataCreate(nullptr, data + 1, KRIndex(size - 1)));
  kr::Ref<KRPropertyListRef> plist = kr::adopt(KRPropertyListCreateWithData(nullptr, bytes.get(), 0, nullptr, nullptr));
  if (!plist) return 0;

  std::vector<const void*> declarations;
  if (KRGetTypeID(plist.get()) == KRArrayGetTypeID()) {
    const auto list = reinterpret_cast<KRArrayRef>(plist.get());
    for (KRIndex i = 0, n = std::min<KRIndex>(KRArrayGetCount(list), 64); i < n; ++i)
      declarations.push_back(KRArrayGetValueAtIndex(list, i));
  } else {
    declarations.push_back(plist.get());
  }

  std::vector<JWTypeID> added;
  for (const void* declaration : declarations) {
    JWTypeID unit = 0;
    // A value of another class is passed as it is: the add must take it as
    // absent.
    const OSStatus status = _JWTypeAddWithDeclarationDictionary(w.db.get(), static_cast<KRDictionaryRef>(declaration),
                                                                nullptr, flags, w.bundle, &unit);
    if (status == 0 && unit) {
      added.push_back(unit);
    } else {
      check(unit == 0);
    }
  }

  // Every unit added is found under its identifier and answers the readers.
  for (JWTypeID unit : added) {
    const _JWTypeData* type = w.db.unit(unit);
    check(type);
    const std::string identifier = w.db.identifierOf(unit);
    check(w.db.active(identifier) != 0);
    (void)_JWTypeConformsTo(w.db.get(), unit, _JWTypeGetTypeData(w.db.get()));
    QBContext context{kr::Ref<_QBDatabase>(w.db.get())};
    kr::Ref<KRSetRef> pedigree = kr::adopt(_JWTypeGetPedigreeInternal(&context, unit, type));
    check(pedigree);
    (void)w.db.typesForTag("public.filename-extension", identifier);
    checkTagLookups(w.db.get(), identifier, 0);
    checkTagLookups(w.db.get(), identifier, _JWTypeGetTypeData(w.db.get()));
  }
  checkTagLookups(w.db.get(), std::string_view(reinterpret_cast<const char*>(data + 1), std::min<size_t>(size - 1, 300)),
                  0);

  // Removal answers the status of its last unbinding step, which may tell
  // that a list had nothing bound (a parent that names no type): what counts
  // is that the unit and everything it bound are gone.
  for (auto it = added.rbegin(); it != added.rend(); ++it) {
    check(w.db.unit(*it));
    (void)_JWTypeRemove(w.db.get(), *it);
    check(!w.db.unit(*it));
  }

  check(w.db.unitCount(w.db.schema().utypeTable) == w.typeUnits);
  for (size_t i = 0; i < w.watched.size(); ++i) check(w.db.active(kWatched[i]) == w.watched[i]);
  check(_VXStoreValidate(w.db.store(), kVXStoreValidateContents));
  return 0;
}
