// QBContainerHelpers.h — the containers of sandboxed applications as URLs:
// data containers, group containers and their identifiers, the placeholder
// sync service's container, and the environment a launched application gets
// from its container.
//
// What these functions guarantee:
// - They never fail to the caller: a lookup the container manager cannot
//   answer is logged and answers null, or an empty collection where the
//   result is a collection.
// - Every path comes from the container manager (System/ContainerManager.h),
//   which answers only folders inside the effective user's home and leaves
//   out group identifiers that are no single path component ("/", "..").
// - A platform of 0 means the desktop platform (1) for the container
//   lookups; the environment lookup passes it unchanged.
// - Environments filtered here keep only string values and never the keys
//   that steer the dynamic loader ("DYLD…", "LD_…", "GLIBC_TUNABLES").
// Results are owned by the caller; every function is thread-safe.
#pragma once

#include "Quaybell/base/QBBase.h"

class QBPropertyList;

QB_EXTERN_C_BEGIN

QB_EXPORT KRURLRef _QBCopyHaldenDataContainerURLForBundleIDAndClassAndPlatform(KRStringRef bundleIdentifier,
                                                                               uint64_t containerClass,
                                                                               uint64_t platform);
QB_EXPORT KRURLRef _QBCopyDataContainerURLFromContainermanager(KRStringRef bundleIdentifier, uint64_t containerClass,
                                                               uint64_t platform);
// Group identifier → directory URL, made when `create`.
QB_EXPORT KRDictionaryRef _QBCopyHaldenGroupContainerURLSForBundleIDAndPlatform(KRStringRef bundleIdentifier,
                                                                                const QBPropertyList* entitlements,
                                                                                uint64_t platform, Boolean create);
QB_EXPORT KRSetRef _QBCopyGroupContainerIdentifiersFromEntitlements(KRStringRef bundleIdentifier,
                                                                    const QBPropertyList* entitlements);
QB_EXPORT KRURLRef _QBCopyDataContainerURLForAppPlaceholderSync(void);
// The container's "Library/Caches/" entry whose name begins with
// "Placeholders" and ends with ".noindex".
QB_EXPORT KRURLRef _QBCopyPlaceholdersURLForAppPlaceholderSync(void);
// "HOME", "KRFIXED_USER_HOME", "_DYLD_CLOSURE_HOME": the container's path;
// "TMPDIR": its "tmp" folder. Empty when the container cannot be had.
QB_EXPORT KRDictionaryRef _QBCopyEnvironmentVariablesFromContainermanager(KRStringRef bundleIdentifier,
                                                                          uint64_t containerClass, uint64_t platform);
// A new dictionary of the entries with string values whose keys steer no
// loader; empty for null.
QB_EXPORT KRDictionaryRef _QBCopyRationalizedEnvironmentVariablesDict(KRDictionaryRef environment);

QB_EXTERN_C_END
