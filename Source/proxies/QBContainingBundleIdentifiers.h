// QBContainingBundleIdentifiers.h — the daemon's side of mapping plug-in
// identifiers to the identifiers of their containing bundles, which the read
// service answers to entitled peers.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"

class _QBDatabase;

namespace Quaybell::Proxies {

// For each identifier of the set (strings), the identifier of the parent
// bundle of the first plug-in bound to it that has one; identifiers without
// such a plug-in are left out.
kr::Ref<KRDictionaryRef> containingBundleIdentifiers(_QBDatabase* db, KRSetRef identifiers);

}  // namespace Quaybell::Proxies
