// Bundle kinds that are never kept in the bundle table.
#include "Quaybell/registration/QBUnregisteredPersonality.h"

#include "Kelvane/KRURLResources.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "Quaybell/types/JWTypeConformance.h"
#include "Quaybell/types/JWTypeLookup.h"
#include "filesystem/FSNodePropertyProviding.h"
#include "types/JWTypeEvaluator.h"

// Tells whether a bundle is of a kind kept out of the bundle table, by its class or, when the
// class is null, by its type. The class function is a fixed list of four classes, and the node
// function relies on it as soon as it has a class. The type is looked for first in the node's
// cached values and then through the database.
Boolean _QBBundleClassHasUnregisteredPersonality(QBBundleClass bundleClass) {
  switch (bundleClass) {
    case kQBBundleClassPrefPane:
    case kQBBundleClassCannedSearch:
    case kQBBundleClassDWQService:
    case kQBBundleClassDriverOrSystemExtension:
      return true;
    default:
      return false;
  }
}

Boolean _QBBundleNodeHasUnregisteredPersonality(QBContext* context, const FSNodePropertyProviding* node,
                                                KRStringRef pathExtension, const QBBundleClass* bundleClass) {
  // The first source present is the one asked: when an extension yields the null class, the node's
  // class is not tried, and the type checks below decide.
  const QBBundleClass nodeClass = bundleClass      ? *bundleClass
                                  : pathExtension ? _QBGetBundleClassForExtensionRZString(pathExtension)
                                  : node          ? _QBGetBundleClassForNode(context, node)
                                                  : kQBBundleClassNull;
  if (nodeClass != kQBBundleClassNull) return _QBBundleClassHasUnregisteredPersonality(nodeClass);
  if (!node) return false;
  kr::Ref<const kr::Object> cached;
  // A cached identifier settles the answer, even when it is no, and needs no context. The type ID
  // is checked because the cast that follows is not.
  if (node->getCachedResourceValueIfPresent(&cached, kKRURLTypeIdentifierKey, nullptr) && cached &&
      KRGetTypeID(cached.get()) == KRStringGetTypeID())
    return JWTypeConformsTo(static_cast<KRStringRef>(static_cast<KRTypeRef>(cached.get())),
                            KRSTR("com.orvane.localizable-name-bundle"));
  if (!context || !context->db) return false;
  uint32_t unit = 0;
  if (!Quaybell::TypeEvaluator(*node).getTypeUnit(context, &unit, nullptr) || !unit) return false;
  return _JWTypeConformsTo(context->db.get(), unit, _JWTypeGetTypeLocalizableNameBundle(context->db.get()));
}
