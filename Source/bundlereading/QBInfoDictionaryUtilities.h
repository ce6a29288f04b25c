// QBInfoDictionaryUtilities.h — small operations on Info dictionaries that
// the registration-data builders and plug-in registration share: reading a
// bundle's Info dictionary into a fresh mutable dictionary with the keys
// only the system may write taken out, relative paths and extensions. (The
// merge of an extension SDK's dictionary into a plug-in's lives with the
// plug-in property lists, tables/QBHookwellInfoPlist.h.)
//
// Reserved keys. An Info dictionary read from disk is outside input, yet the
// registration dictionary built from it carries the system's own facts under
// keys of the same dictionary. So before anything is added, every key
// beginning "_QB", "cdhashes", "QBIsWrappedBundle", "QBWrappedBundleInfo" and
// "QBWrappedBundleRelativePathKey" is removed, and "_QB" keys also from the
// dictionaries of the declaration, claim and service lists
// (QBStripReservedInfoKeys). A bundle can therefore forge no code hash,
// wrapper state or library-delegate entry.
#pragma once

#include "Kelvane/KRBundle.h"
#include "Kelvane/KRDictionary.h"
#include "Quaybell/bundlereading/QBInfoDictionaryUtilities.h"

class FSNode;

// A new mutable Info dictionary of the bundle (its Info.plist, else a deep
// copy of the bundle's own Info dictionary), with the reserved keys removed;
// none without a bundle or for an empty dictionary.
kr::Ref<KRMutableDictionaryRef> _QBCopyBundleInfoDictionary(KRBundleRef bundle);

// The property-list dictionary in the file at the URL (at most
// kKRBundleMaxInfoPlistSize bytes, mutable containers), as read from disk;
// none when it cannot be read or is not a dictionary.
kr::Ref<KRMutableDictionaryRef> _QBCopyDictionaryFromFileURL(KRURLRef url);

// Makes the Info dictionary's "KRBundlePackageType" and "KRBundleSignature"
// agree with the type and creator the node gives (a bundle's from its
// PkgInfo): the node's codes always win, a code of 0 removes the key. With
// registration-error logging on, each mismatch is a registration warning.
// Nothing changes when the node gives no codes.
void _QBFixTypeCreator(const FSNode* node, KRMutableDictionaryRef info);

// Applies the shared compatibility exceptions to the Info dictionary
// (nothing for none).
void _QBApplyInfoDictionaryExceptions(KRMutableDictionaryRef info);

// The rest of the path after the base (a prefix of characters, not of
// components) and one "/" that follows it; none unless the path is longer
// than the base and begins with it, or when nothing remains.
kr::Ref<KRStringRef> _QBCopyPathRelativeToBase(KRStringRef path, KRStringRef basePath);

// Removes the reserved keys (see above) from an Info dictionary read from
// disk: a bundle's, a library item's or a plug-in's.
void QBStripReservedInfoKeys(KRMutableDictionaryRef info);
