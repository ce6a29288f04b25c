// QBStoreMetadata.h — the media store's metadata of an installed application
// (from its container's "MelodeckMetadata.plist" or from the bundle's
// extended attribute "com.orvane.wickmart.metadata"), and the store keys the
// bundle record builder reads, promoted into a registration dictionary.
//
// Guarantees: what is read from a container or an attribute is outside
// input: at most 1 MiB is read, anything that is not a property-list
// dictionary gives none, and promotion copies only keys of the expected type
// and never replaces a key the target already has.
#pragma once

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"

class FSNode;

// The container's "MelodeckMetadata.plist" as a dictionary; none for no
// container, an unreadable file, a parse error or another type (silently).
kr::Ref<KRDictionaryRef> _QBCopyMelodeckMetadataDictionaryForAppContainerURL(KRURLRef containerURL);

// The "MelodeckMetadata" dictionary of the bundle's attribute; none when the
// attribute is missing (quietly), cannot be read, does not parse or is not a
// dictionary (each logged), or has no such dictionary.
kr::Ref<KRDictionaryRef> _QBCopyMelodeckMetadataDictionaryFromBundleNodeXattr(const FSNode* node);

// Adds the store keys of the metadata to the target (nothing for none).
void _QBPromoteMelodeckMetadataKeys(KRDictionaryRef metadata, KRMutableDictionaryRef target);
