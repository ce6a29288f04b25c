// QBRegistrationData.h — the registration dictionary of a bundle, a library
// item or a directory node: what registration reads from the item on disk.
// The dictionary is the item's Info dictionary (deep-copied) with the
// system's own facts added under "_QB…" and "QB…" keys: the executable's
// format and slices, icon paths, store metadata, library items, plug-ins,
// extension-point files, localized strings, code-directory hashes and the
// item's place in the file system. The bundle record builder reads nothing
// else about the bundle.
//
// Guarantees:
// - Every Info dictionary read from disk (bundle, wrapped bundle, library
//   item, plug-in) loses its reserved keys before anything is added
//   (QBStripReservedInfoKeys): a bundle forges no "_QB" key, code hash or
//   wrapper state.
// - Icon files, the executable, library items, plug-in folders and
//   extension-point files count only when they resolve inside their bundle;
//   anything else is skipped (logged), never followed.
// - Nothing here writes the database; failures of side readings (inodes,
//   dates, icons, paths, container lookups) leave their key out or are
//   logged. The operations answer none for an item that cannot be
//   registered, each reason logged.
// - The request is the caller's own copy: its `inoExec`, `executableModDate`
//   and option 0x2 (cleared for a container folder itself) are updated in
//   place, also when the answer is none.
// Run-time frameworks that this platform does not have answer as absent:
// generational storage (never a document revision), link (never enabled),
// managed applications (none, so no personas), intents (no definitions), the
// boot cache (never used).
#pragma once

#include <functional>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/database/QBContext.h"

class FSNode;
class QBRegistrationInfo;
class _QBBundleProvider;

// By the request's action: 203 (bundle) and 204 (plug-in) the bundle form,
// 205 the library form (the installation dictionary's "KRBundleIdentifier"
// names the library), anything else none. *childItemsOut (when given)
// receives the URLs of the applications found in the bundle's library
// folders, or none.
kr::Ref<KRDictionaryRef> _QBCreateRegistrationData(QBContext* context, const QBRegistrationInfo* request, KRURLRef url,
                                                   KRDictionaryRef installationDictionary,
                                                   kr::Ref<KRArrayRef>* childItemsOut);

// The registration dictionary of the bundle folder, wrapper or single-file
// executable at the URL; none for no URL, a container folder itself, an item
// that cannot be read, or a wrapper whose wrapped bundle cannot be.
kr::Ref<KRDictionaryRef> _QBCreateRegistrationDataForBundle(QBContext* context, QBRegistrationInfo* request,
                                                            KRURLRef url, KRDictionaryRef installationDictionary,
                                                            kr::Ref<KRArrayRef>* childItemsOut);

// The registration dictionary of a bundle folder read through its provider
// (never none).
kr::Ref<KRMutableDictionaryRef> _QBCreateRegistrationDataForDirectoryNode(
    QBContext* context, QBRegistrationInfo* request, KRURLRef url, const _QBBundleProvider* provider,
    const FSNode* node, KRDictionaryRef installationDictionary, kr::Ref<KRArrayRef>* childItemsOut);

// Wrapper fix-ups. fixupPathKeyInDict (keys: one key): a string under the
// key becomes the relative path with that string appended as a component;
// any other value stays. fixupPathKeyInSubdicts (keys: array key, path key):
// each dictionary of the array under the array key is replaced by a mutable
// copy fixed up with the path key; other elements stay; nothing happens when
// the value is no array. Both do nothing for the wrong number of keys.
void fixupPathKeyInDict(KRMutableDictionaryRef dictionary, KRStringRef relativePath, KRArrayRef keys);
void fixupPathKeyInSubdicts(KRMutableDictionaryRef dictionary, KRStringRef relativePath, KRArrayRef keys);

// Whether the localizations are listed the old way for the executable's SDK
// ("QBExecutableSDKVersion") and platform ("QBExecutablePlatformKey"): NO
// without an SDK version string or for the null version; otherwise the
// localizer's answer.
bool QBUseLegacyLocalizationList(KRDictionaryRef dictionary);

// Icon paths. The string under key names an icon resource of the bundle
// (by that name, else with extension "icns"); when it resolves inside the
// bundle, "_QBIconPath" of the dictionary becomes its path relative to the
// bundle folder. With registration errors logged, a missing resource and a
// value that is not a string are registration warnings. The plist-key form
// does so for every dictionary of the array under arrayKey.
void _QBPathifyIconKey(const _QBBundleProvider* provider, KRMutableDictionaryRef dictionary, KRStringRef key);
void _QBPathifyIconKeysInPlistKey(const _QBBundleProvider* provider, KRMutableDictionaryRef dictionary,
                                  KRStringRef arrayKey, KRStringRef iconKey);

// The plug-in bundles a bundle's registration hands to plug-in registration,
// each group with its skip-checks flag: with option 0x10 the installation
// dictionary's "_QBBundlePlugins" (each "Path" that opens as a bundle; flag
// 1); otherwise the bundles of "PlugIns/", of "Extensions/" and of the
// "Extensions/" folder of each framework in "Frameworks/", in that order
// (flag 0). A plug-in that lies outside the bundle is skipped.
using QBPluginBundlesSink = std::function<void(KRArrayRef bundles, signed char skipChecks)>;
void QBCollectPluginBundles(const _QBBundleProvider* provider, const QBRegistrationInfo* request,
                            KRDictionaryRef installationDictionary, const QBPluginBundlesSink& sink);
