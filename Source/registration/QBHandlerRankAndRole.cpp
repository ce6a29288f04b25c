// The handler rank and role of a type declaration.
#include "Quaybell/registration/QBHandlerRankAndRole.h"

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"

namespace {

// Checks the types of both the declaration and the value before casting, so malformed property
// list content reads as absent. Each caller then falls back to its own default.
KRStringRef textValue(KRDictionaryRef declaration, KRStringRef key) {
  if (!declaration || !key || KRGetTypeID(declaration) != KRDictionaryGetTypeID()) return nullptr;
  KRTypeRef value = KRDictionaryGetValue(declaration, key);
  return value && KRGetTypeID(value) == KRStringGetTypeID() ? static_cast<KRStringRef>(value) : nullptr;
}

}  // namespace

// The key argument is ignored: the rank is read from its one fixed key.
QBHandlerRank _QBGetHandlerRankFromDictKey(KRDictionaryRef declaration, KRStringRef) {
  KRStringRef rank = textValue(declaration, KRSTR("QBHandlerRank"));
  return rank ? _QBNumericHandlerRankFromHandlerRankString(rank) : QBHandlerRank(kQBHandlerRankDefault);
}

QBRolesMask _QBGetRoleFromDictKey(KRDictionaryRef declaration, KRStringRef key) {
  KRStringRef role = textValue(declaration, key);
  if (!role) return 0;
  static const struct {
    KRStringRef name;
    QBRolesMask bits;
  } kRoles[] = {
      {KRSTR("None"), kQBRolesNone},         {KRSTR("Viewer"), kQBRolesViewer},
      {KRSTR("Editor"), kQBRolesEditor},     {KRSTR("Shell"), kQBRolesShell},
      {KRSTR("QZImporter"), kQBRolesImporter}, {KRSTR("ZYGenerator"), kQBRolesGenerator},
  };
  // The whole name must match, but case does not matter: "viewer" gives kQBRolesViewer, while
  // "Viewers" matches no entry and gives 0, just like a missing role.
  for (const auto& entry : kRoles)
    if (KRStringCompare(role, entry.name, kKRCompareCaseInsensitive) == kKRCompareEqualTo) return entry.bits;
  return 0;
}
