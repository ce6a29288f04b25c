// Type declarations of bundles and plug-ins become type units listed, in
// declaration order, in the owner's types array.
#include "Quaybell/registration/QBTypeDeclarationRegistration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VXStore/VXArray.h"

#include "../types/TypeTestSupport.h"

namespace {

using typestest::declaration;
using typestest::extensions;
using typestest::str;

// An array of the values, which may be of any class.
kr::Ref<KRArrayRef> list(std::vector<KRTypeRef> values) {
  kr::Ref<KRMutableArrayRef> array = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (KRTypeRef value : values) KRArrayAppendValue(array.get(), value);
  return kr::Ref<KRArrayRef>(array.get());
}

class TypeDeclarationRegistration : public ::testing::Test {
 protected:
  VXArrayID newArray() {
    OSStatus status = 0;
    const VXArrayID array = _VXArrayCreate(db.store(), nullptr, 0, &status);
    EXPECT_EQ(status, 0);
    return array;
  }
  // The identifiers of the units in the array, in order.
  std::vector<std::string> listed(VXArrayID array) {
    std::vector<std::string> identifiers;
    if (!array) return identifiers;
    _VXArrayEnumerateAllValues(db.store(), array, [&](uint32_t, uint32_t unit, bool*) {
      const _JWTypeData* type = _JWTypeGet(db, unit);
      // A listed unit that no longer resolves shows up as "<gone>" in the comparison instead of
      // being dereferenced as null.
      identifiers.push_back(type ? db.text(type->identifier) : "<gone>");
    });
    return identifiers;
  }
  // Counts the whole table, so a type that was stored but never listed is noticed too.
  uint32_t typeUnits() const { return db.unitCount(db.schema().utypeTable); }

  typestest::TypeDatabase db;
  kr::Ref<KRDictionaryRef> first = declaration("org.sample.first", {"public.data"}, {extensions({"one"})});
  kr::Ref<KRDictionaryRef> second = declaration("org.sample.second", {"public.data"}, {extensions({"two"})});
  // Refused by the type core: a dynamic identifier is not declarable.
  kr::Ref<KRDictionaryRef> refused = declaration("dyn.ah62d4rv4ge80");
};

// The status is that of the last declaration tried, not of the worst one: first then refused gives
// kQBDataErr though org.sample.first is listed, and refused then second gives 0. A string between
// two dictionaries is skipped and leaves the status alone. A caller therefore cannot tell from 0
// that every declaration was accepted.
TEST_F(TypeDeclarationRegistration, EachAcceptedDeclarationIsListedInOrderAndTheLastAddDecides) {
  const struct {
    const char* name;
    std::vector<KRTypeRef> declarations;
    OSStatus status;
    std::vector<std::string> listed;
  } cases[] = {
      {"empty", {}, 0, {}},
      {"two", {first.get(), second.get()}, 0, {"org.sample.first", "org.sample.second"}},
      {"a string between", {first.get(), KRSTR("org.sample.text"), second.get()}, 0,
       {"org.sample.first", "org.sample.second"}},
      {"the last refused", {first.get(), refused.get()}, kQBDataErr, {"org.sample.first"}},
      {"the first refused", {refused.get(), second.get()}, 0, {"org.sample.second"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a database of its own, since the count at the end covers the whole type table
    // and has to equal the number listed.
    typestest::TypeDatabase scratch;
    QBBundleData data{};
    OSStatus created = 0;
    data.types = _VXArrayCreate(scratch.store(), nullptr, 0, &created);
    const QBBundleID bundle = scratch.addBundle();
    EXPECT_EQ(_QBRegisterTypeDeclarationsForBundle(scratch, bundle, &data, list(c.declarations).get(), nullptr,
                                                   typestest::kPellmarkFlags),
              c.status);
    std::vector<std::string> identifiers;
    _VXArrayEnumerateAllValues(scratch.store(), data.types, [&](uint32_t, uint32_t unit, bool*) {
      const _JWTypeData* type = _JWTypeGet(scratch, unit);
      // Inside the lambda ASSERT returns from this one callback only; the enumeration goes on, and
      // the missing identifier then fails the comparison below.
      ASSERT_TRUE(type);
      EXPECT_EQ(type->declaringUnit, bundle);
      identifiers.push_back(scratch.text(type->identifier));
    });
    EXPECT_EQ(identifiers, c.listed);
    // Nothing is left behind by a refused or skipped declaration.
    EXPECT_EQ(scratch.unitCount(scratch.schema().utypeTable), c.listed.size());
  }
}

// Missing things are not errors: no types array, no owner data, no database or no declarations
// each return 0 and store nothing. Here only a value of the wrong class in place of the
// declarations gives kQBDataErr.
TEST_F(TypeDeclarationRegistration, NothingIsRegisteredWithoutAnOwnerArrayOrAnArrayOfDeclarations) {
  const QBBundleID bundle = db.addBundle();
  QBBundleData noArray{};
  kr::Ref<KRArrayRef> declarations = list({first.get()});
  EXPECT_EQ(_QBRegisterTypeDeclarationsForBundle(db, bundle, &noArray, declarations.get(), nullptr, 0), 0);
  EXPECT_EQ(_QBRegisterTypeDeclarationsForBundle(db, bundle, nullptr, declarations.get(), nullptr, 0), 0);
  EXPECT_EQ(_QBRegisterTypeDeclarationsForPlugin(db, 7, nullptr, declarations.get(), nullptr, 0), 0);

  // From here on the owner has a real array, so each call is stopped by the one other thing wrong
  // with it.
  QBBundleData data{};
  data.types = newArray();
  EXPECT_EQ(_QBRegisterTypeDeclarationsForBundle(nullptr, bundle, &data, declarations.get(), nullptr, 0), 0);
  EXPECT_EQ(_QBRegisterTypeDeclarationsForBundle(db, bundle, &data, nullptr, nullptr, 0), 0);
  // A dictionary where the array belongs.
  EXPECT_EQ(_QBRegisterTypeDeclarationsForBundle(db, bundle, &data, reinterpret_cast<KRArrayRef>(first.get()),
                                                 nullptr, 0),
            kQBDataErr);
  EXPECT_EQ(typeUnits(), 0u);
  EXPECT_TRUE(listed(data.types).empty());
}

// The same caller flags go to both forms; the plug-in form adds kJWTypeFlagDeclaredByExtension by
// itself and records the plug-in as the declaring unit. Each form appends only to the array of its
// own owner.
TEST_F(TypeDeclarationRegistration, ThePluginFormMarksItsUnitsDeclaredByExtension) {
  const QBBundleID bundle = db.addBundle();
  QBBundleData bundleData{};
  bundleData.types = newArray();
  QBPluginData pluginData{};
  pluginData.types = newArray();
  const QBPluginID plugin = 41;  // the type core does not read the plug-in unit
  kr::Ref<KRArrayRef> declarations = list({first.get()});
  const JWTypeFlags flags = kJWTypeFlagExported | kJWTypeFlagTrusted;

  ASSERT_EQ(_QBRegisterTypeDeclarationsForBundle(db, bundle, &bundleData, declarations.get(), nullptr, flags), 0);
  // The temporary array from list() lives until the end of the full expression, so it outlasts the
  // call.
  ASSERT_EQ(_QBRegisterTypeDeclarationsForPlugin(db, plugin, &pluginData, list({second.get()}).get(), nullptr, flags),
            0);
  ASSERT_EQ(listed(bundleData.types), std::vector<std::string>{"org.sample.first"});
  ASSERT_EQ(listed(pluginData.types), std::vector<std::string>{"org.sample.second"});

  const _JWTypeData* ofBundle = _JWTypeGet(db, _VXArrayGetValueAtIndex(db.store(), bundleData.types, 0));
  const _JWTypeData* ofPlugin = _JWTypeGet(db, _VXArrayGetValueAtIndex(db.store(), pluginData.types, 0));
  // Stops the test here if a unit is missing, because both pointers are dereferenced below.
  ASSERT_TRUE(ofBundle && ofPlugin);
  // The mask keeps the caller's bits, so others that the type core may set on its own do not
  // disturb the comparison.
  EXPECT_EQ(ofBundle->flags & kJWTypeFlagsOfCaller, flags);
  EXPECT_EQ(ofPlugin->flags & kJWTypeFlagsOfCaller, flags | kJWTypeFlagDeclaredByExtension);
  EXPECT_EQ(ofPlugin->declaringUnit, plugin);
}

// Both calls append to the same array, and the second neither replaces nor merges with the unit of
// the first, although the identifier is the same. What makes a declaration the imported one is the
// missing kJWTypeFlagExported.
TEST_F(TypeDeclarationRegistration, AnExportedAndAnImportedDeclarationOfOneIdentifierAreBothListedExportedFirst) {
  const QBBundleID bundle = db.addBundle();
  QBBundleData data{};
  data.types = newArray();
  kr::Ref<KRDictionaryRef> imported = declaration("org.sample.first", {"public.data"}, {extensions({"imp"})});
  ASSERT_EQ(_QBRegisterTypeDeclarationsForBundle(db, bundle, &data, list({first.get()}).get(), nullptr,
                                                 kJWTypeFlagTrusted | kJWTypeFlagExported),
            0);
  ASSERT_EQ(_QBRegisterTypeDeclarationsForBundle(db, bundle, &data, list({imported.get()}).get(), nullptr,
                                                 kJWTypeFlagTrusted),
            0);
  EXPECT_EQ(listed(data.types), (std::vector<std::string>{"org.sample.first", "org.sample.first"}));
  // The two identifiers are equal, so only the flag at index 0 tells which unit comes first.
  const _JWTypeData* exported = _JWTypeGet(db, _VXArrayGetValueAtIndex(db.store(), data.types, 0));
  ASSERT_TRUE(exported);
  EXPECT_TRUE(exported->flags & kJWTypeFlagExported);
}

}  // namespace
