// QBHandlerRankAndRole.h — the handler rank and the role that a document or
// URL type declaration of an Info dictionary states.
//
// Both readers are pure: they read only the dictionary, never fail, allocate
// nothing and may be called from any thread. A value of the wrong class reads
// as if it were absent.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBClaimData.h"

QB_EXTERN_C_BEGIN

// The rank under "QBHandlerRank" (whatever key is passed): "None" 0,
// "Alternate" 1, "Default" 2, "Owner" 3, compared ignoring case; any other
// text 0; 2 ("Default") when the value is absent or not text, or when
// declaration is not a dictionary.
QB_EXPORT QBHandlerRank _QBGetHandlerRankFromDictKey(KRDictionaryRef declaration, KRStringRef key);
// The role bits of the text under key, compared ignoring case: "None" 0x1,
// "Viewer" 0x2, "Editor" 0x4, "Shell" 0x8, "QZImporter" 0x10, "ZYGenerator"
// 0x20; 0 for any other text, for a value that is not text and for no value.
QB_EXPORT QBRolesMask _QBGetRoleFromDictKey(KRDictionaryRef declaration, KRStringRef key);

QB_EXTERN_C_END
