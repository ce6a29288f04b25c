// QBBundleLookup.h — finding the bundle unit of a node, an identifier, a
// creator code, a URL or a store item, and turning a unit back into a node
// through the per-database node cache.
//
// Lookups read the mapped store on the caller's thread and do no file I/O;
// the node operations may (they check and re-register changed bundles). The
// node cache is the schema cache's bundleNodes, guarded by its read-write
// lock; nodes are handed out as copies when the caller asks for one.
#pragma once

#include <functional>

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBBundleData.h"

class FSNode;
class FSNodePropertyProviding;
class _QBDatabase;
struct QBContext;

// Which lookups by identifier _QBFindBundleWithInfo_NoIOFiltered runs.
typedef uint32_t QBBundleType;

// A lookup's filter; it must not do file I/O.
using QBBundleFilter = std::function<Boolean(QBContext* context, QBBundleID unit, const QBBundleData* data)>;

QB_EXTERN_C_BEGIN

[[nodiscard]] QB_EXPORT OSStatus _QBBundleFindWithNode(QBContext* context, const FSNodePropertyProviding* node,
                                                       QBBundleID* outUnit, const QBBundleData** outData);
QB_EXPORT Boolean _QBBundleMatchesNode(_QBDatabase* db, QBBundleID unit, const QBBundleData* data,
                                       const FSNodePropertyProviding* node, uint64_t volumeID);
// An empty filter is none.
QB_NODISCARD QB_EXPORT Boolean _QBBundleFindWithInfoAndNo_IOFilter(QBContext* context, uint32_t creator,
                                                      KRStringRef bundleIdentifier, Boolean unsupported,
                                                      QBBundleClass bundleClass, uint64_t options,
                                                      QBVersionNumber version, KRStringRef filterName,
                                                      const QBBundleFilter& filter, QBBundleID* outUnit,
                                                      const QBBundleData** outData,
                                                      kr::Ref<const RZError>* outError);
[[nodiscard]] QB_EXPORT OSStatus _QBBundleFindWithInfo(QBContext* context, uint32_t creator,
                                                       KRStringRef bundleIdentifier, Boolean unsupported,
                                                       QBBundleClass bundleClass, uint64_t options,
                                                       QBVersionNumber version, QBBundleID* outUnit,
                                                       const QBBundleData** outData);
QB_EXPORT QBBundleID _QBFindBundleWithInfo_NoIOFiltered(QBContext* context, QBBundleType bundleType,
                                                        KRStringRef bundleIdentifier, Boolean unsupported,
                                                        KRURLRef url, uint64_t itemID, KRStringRef filterName,
                                                        const QBBundleFilter& filter,
                                                        kr::Ref<const RZError>* outError);
QB_EXPORT QBBundleID _QBFindBundleWithInfo(QBContext* context, QBBundleType bundleType, KRStringRef bundleIdentifier,
                                           Boolean unsupported, KRURLRef url, uint64_t itemID,
                                           kr::Ref<const RZError>* outError);
// A new URL (owned), or NULL.
QB_EXPORT KRURLRef _QBCopyBundleURLWithIdentifier(KRStringRef bundleIdentifier);
// The same URL, retained (owned).
QB_EXPORT KRURLRef _QBCreateResolvedURL(KRURLRef url);

// libraryItem is a store string, 0 for the bundle itself.
[[nodiscard]] QB_EXPORT OSStatus _QBBundleCopyNode(_QBDatabase* db, QBBundleID unit, VXStringID libraryItem,
                                                   Boolean check, kr::Ref<FSNode>* outNode);
[[nodiscard]] QB_EXPORT OSStatus _QBBundleCheckNode(_QBDatabase* db, QBBundleID unit);
QB_EXPORT Boolean _QBBundleGetCachedNode(_QBDatabase* db, QBBundleID unit, Boolean copy, kr::Ref<FSNode>* outNode);
// A new node (owned), or NULL with the error.
QB_EXPORT FSNode* _QBBundleCreateNode(_QBDatabase* db, QBBundleID unit, Boolean check, Boolean* outChanged,
                                      kr::Ref<const RZError>* outError);
QB_EXPORT Boolean _QBCanAccessBundleFromSandbox(_QBDatabase* db, QBBundleID unit);

QB_EXTERN_C_END
