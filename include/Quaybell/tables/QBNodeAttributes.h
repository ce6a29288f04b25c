// QBNodeAttributes.h — named attributes of items ("QBItemDisplayName" and
// nine others) for the attribute functions of the public interface.
//
// A name is found by identity first (callers usually pass the exported
// constants), then by string equality; a name outside the table fails the
// whole call with -50. An attribute whose copier finds no application
// (-10814) is only left out. The tables are built once per process and then
// read without locks. Results are owned by the caller.
#pragma once

#include "Quaybell/base/QBBase.h"

class FSNode;
struct QBContext;

QB_EXPORT extern const KRStringRef kQBItemContentType;             // "QBItemContentType"
QB_EXPORT extern const KRStringRef kQBItemFileType;                // "QBItemFileType"
QB_EXPORT extern const KRStringRef kQBItemFileCreator;             // "QBItemFileCreator"
QB_EXPORT extern const KRStringRef kQBItemExtension;               // "QBItemExtension"
QB_EXPORT extern const KRStringRef kQBItemDisplayName;             // "QBItemDisplayName"
QB_EXPORT extern const KRStringRef kQBItemDisplayKind;             // "QBItemDisplayKind"
QB_EXPORT extern const KRStringRef kQBItemRoleHandlerDisplayName;  // "QBItemRoleHandlerDisplayName"
QB_EXPORT extern const KRStringRef kQBItemIsInvisible;             // "QBItemIsInvisible"
QB_EXPORT extern const KRStringRef kQBItemExtensionIsHidden;       // "QBItemExtensionIsHidden"
QB_EXPORT extern const KRStringRef kQBItemQuarantineProperties;    // "QBItemQuarantineProperties"

// What every copier gets: the context (borrowed), the node, the caller's
// options, and the status the copier sets.
struct QBNodeAttributeState {
  QBContext* context;
  FSNode* node;
  uint32_t options;
  OSStatus status;
};

QB_EXTERN_C_BEGIN

// The attributes of the names (an array) as a new dictionary in
// *outAttributes: 0, or the first failing status other than -10814.
QB_NODISCARD QB_EXPORT OSStatus _QBCopyNodeAttributes(QBContext* context, FSNode* node, KRArrayRef names,
                                                      uint32_t options, KRDictionaryRef* outAttributes);
// The same after making the node's bundle known to the database (option
// 0x400: only looked up); volumes are not looked up.
QB_NODISCARD QB_EXPORT OSStatus _QBFindBundleAndCopyNodeAttributes(QBContext* context, FSNode* node, KRArrayRef names,
                                                                   uint32_t options, KRDictionaryRef* outAttributes);
// One attribute (owned) or null, its status in the state.
QB_EXPORT KRTypeRef _QBCopyNodeAttributeWithState(QBNodeAttributeState* state, KRStringRef name);

QB_EXTERN_C_END
