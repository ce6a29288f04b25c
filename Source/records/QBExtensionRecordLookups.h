// QBExtensionRecordLookups.h — the lookups of application extension records
// that the bundle record's class lookups try after the application ones.
// The extension records' bodies (installExtensionRecordLookups) are
// installed when the bundle record's lookups load; a contract without them
// finds nothing, with -10814.
//
// Entries:
//   initWithBundleIdentifier (bundle identifier, out error) → the record of
//     the extension with that identifier, or none.
//   initWithNode (node, context, out error) → the record of the extension
//     at the node (no UUID, no identifier, requireValid NO), or none.
#pragma once

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/records/QBBundleRecord.h"
#include "tables/QBHooks.h"

namespace Quaybell {

struct ExtensionRecordLookups {
  kr::Ref<QBBundleRecord> (*initWithBundleIdentifier)(KRStringRef identifier, kr::Ref<const RZError>* outError) =
      [](KRStringRef, kr::Ref<const RZError>* outError) -> kr::Ref<QBBundleRecord> {
    if (outError) *outError = _QBMakeRZError(RZOSStatusErrorDomain, kQBApplicationNotFoundErr, nullptr);
    return nullptr;
  };
  kr::Ref<QBBundleRecord> (*initWithNode)(FSNode* node, QBContext* context, kr::Ref<const RZError>* outError) =
      [](FSNode*, QBContext*, kr::Ref<const RZError>* outError) -> kr::Ref<QBBundleRecord> {
    if (outError) *outError = _QBMakeRZError(RZOSStatusErrorDomain, kQBApplicationNotFoundErr, nullptr);
    return nullptr;
  };
};

// Installs the extension records' bodies.
void installExtensionRecordLookups();

inline const ExtensionRecordLookups& extensionRecordLookups() noexcept { return Hooks<ExtensionRecordLookups>::get(); }

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::ExtensionRecordLookups, initWithBundleIdentifier, initWithNode);
