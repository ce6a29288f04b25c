// QBBundleInfoPlistKeys.h — which keys of a bundle's Info dictionary it keeps
// in the dictionary its plug-ins and records share.
//
// The answer depends on the key's text alone: fixed sets and prefixes, made
// once; thread-safe, no allocation after the first call.
#pragma once

#include "Quaybell/base/QBBase.h"

QB_EXTERN_C_BEGIN

// False for "KRBundleURLTypes", "RZServices" and "KRBundleDocumentTypes";
// true for the eligibility and feature-flag predicates and the media
// framework's "ZGInitialRouteSharingPolicy"; otherwise whether the key begins
// with the prefix of one of the platform's frameworks whose keys appear in
// Info dictionaries: "KR", "RZ", "QB", "JW", "UI", "UQ", "ZG", "QK", "GW",
// "OQ", "QJ", "TQ", "SH".
QB_EXPORT Boolean _QBBundleInfoPlistKeyIsCommon(KRStringRef key);

QB_EXTERN_C_END
