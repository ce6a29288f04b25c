// QBBundleNames.h — the stored names of a registered bundle: whether its
// stored localized name still applies to the folder on disk, the dictionary
// of its localized names, the localizations of an Info-dictionary string, and
// a short description for log messages.
//
// The functions read units (and, where a node is given, its name); they
// change nothing. Results named "Get" or "Copy" are new objects owned by the
// caller (two callers may hold them at once), or NULL.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBBundleData.h"

class FSNode;
class FSNodePropertyProviding;
class _QBDatabase;

QB_EXTERN_C_BEGIN

// Whether the bundle is a folder that declares a display name and the
// folder's name on disk, without its extension, is still its display name
// (else its bundle name), compared without regard to case.
// The node may hold captured facts: only its name is read.
QB_EXPORT Boolean _QBBundleHasActiveLocalizedName(_QBDatabase* db, const QBBundleData* data,
                                                 const FSNodePropertyProviding* node);
QB_EXPORT Boolean _QBBundleLocalizedNameIsActive(_QBDatabase* db, QBBundleID unit, const QBBundleData* data,
                                                 const FSNode* node);
// Localization → localized name while the stored name is active: the stored
// localized display name (else short display name), else the bundle's
// localizations of "KRBundleDisplayName"; a dictionary of one entry (or none)
// gives way to the localizations of "KRBundleName" when those are two or more.
QB_EXPORT KRDictionaryRef _QBBundleGetLocalizedNameDictionary(_QBDatabase* db, QBBundleID unit, const FSNode* node,
                                                              KRStringRef defaultValue);
// The bundle's string localizer's localizations of the Info-dictionary key's
// string; NULL without a localizer.
QB_EXPORT KRDictionaryRef _QBBundleCopyStringDictionaryForKey(_QBDatabase* db, QBBundleID unit, const FSNode* node,
                                                              KRStringRef key, KRStringRef defaultValue);
// A name for log messages: the localized short display name when the unit
// has one, else the localized display name, else the bundle name, the bundle
// identifier or the file name its bookmark records; NULL for a missing unit.
QB_EXPORT KRStringRef _QBBundleGetShortDescription(_QBDatabase* db, QBBundleID unit);

QB_EXTERN_C_END
