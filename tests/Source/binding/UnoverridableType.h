// UnoverridableType.h — a declared content type whose best claim is the
// maker's default that the user may not override (claim flag 0x2), made of a
// registered fixture application's claim in the type-identifier map, so that
// the evaluator itself answers that the type forbids an override.
//
// Free of GoogleTest: the fuzz targets use it too.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Quaybell/types/JWTypeData.h"
#include "Source/tables/BundleFixtures.h"

namespace bindingtest {

// Declares the type and registers an application claiming it with the flag;
// the claiming bundle's unit, 0 when the store refuses.
inline QBBundleID declareUnoverridableType(tablestest::ScratchDatabase& db, const char* identifier,
                                           const char* applicationPath = "/opt/Fixed.app",
                                           QBContainerID container = 0) {
  tablestest::BundleFactory factory(db);
  tablestest::BundleSpec spec;
  spec.identifier = std::string("com.example.owner.") + identifier;
  spec.path = applicationPath;
  spec.extensions = {};
  spec.schemes = {};
  spec.withService = false;
  spec.container = container;
  const QBBundleID bundle = factory.add(spec);
  kr::Ref<KRMutableDictionaryRef> declaration = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(declaration.get(), KRSTR("JWTypeIdentifier"), kr::makeString(identifier).get());
  JWTypeID type = 0;
  if (!bundle ||
      _JWTypeAddWithDeclarationDictionary(db, declaration.get(), nullptr, kJWTypeFlagPublic, bundle, &type) != 0)
    return 0;
  const VXStoreUnitID claim = factory.claim(
      bundle, kQBClaimFlagDocumentType | kQBClaimFlagDefaultHandler | kQBClaimFlagUnoverridableDefault,
      kQBBindingMapJWX, {identifier});
  return claim ? bundle : 0;
}

}  // namespace bindingtest
