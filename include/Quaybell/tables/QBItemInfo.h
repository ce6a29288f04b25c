// QBItemInfo.h — the item-information record of the older public interface:
// what kind of item a node is (file, package, application, alias, …), its
// legacy codes and its extension, and the application flags of an Info
// dictionary or resource fork.
//
// _QBCopyInfoForNode reads the file system only for the request bits asked
// for and prefers the bundle unit's stored flags to reading an Info
// dictionary or a resource fork. Without a context it opens one of its own
// for the call (except for the request 0x40, which needs no database).
// Every function is thread-safe; a record's extension is owned by the caller.
#pragma once

#include <cstddef>

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBBundleData.h"

class FSNode;
struct QBContext;

// The word the bundle unit records as its item flags (QBBundleItemFlags).
typedef QBBundleItemFlags QBItemInfoFlags;
enum : QBItemInfoFlags {
  kQBItemInfoIsFile = 0x1,
  kQBItemInfoIsPackage = 0x2,
  kQBItemInfoIsApplication = 0x4,
  kQBItemInfoIsContainer = 0x8,
  kQBItemInfoIsAlias = 0x10,
  kQBItemInfoIsSymlink = 0x20,
  kQBItemInfoIsInvisible = 0x40,
  kQBItemInfoIsNativeApp = 0x80,
  kQBItemInfoIsClassicApp = 0x100,
  kQBItemInfoPrefersNative = 0x200,
  kQBItemInfoPrefersClassic = 0x400,
  kQBItemInfoIsScriptable = 0x800,
  kQBItemInfoIsVolume = 0x1000,
  kQBItemInfoIsExecutable = 0x2000,
  kQBItemInfoHasCustomServiceTypes = 0x20000,
  kQBItemInfoExtensionIsHidden = 0x100000,
  kQBItemInfoHasServices = 0x200000,
  kQBItemInfoUnsupportedFormat = 0x400000,
  kQBItemInfoHasPowerPCSlice = 0x2000000,
  kQBItemInfoHasI386Slice = 0x4000000,
  kQBItemInfoHasPowerPC64Slice = 0x8000000,
  kQBItemInfoHasX86_64Slice = 0x10000000,
};

typedef uint32_t QBItemInfoRequest;
enum : QBItemInfoRequest {
  kQBItemInfoRequestExtension = 0x01,
  kQBItemInfoRequestTypeAndCreator = 0x02,
  kQBItemInfoRequestBasicFlags = 0x04,
  kQBItemInfoRequestApplicationFlags = 0x08,
  kQBItemInfoRequestAllFlags = 0x10,
  kQBItemInfoRequestExtensionFlagsOnly = 0x40,
};

#pragma pack(push, 2)
struct QBItemInfoRecord {
  QBItemInfoFlags flags;
  uint32_t fileType;
  uint32_t creator;
  KRStringRef extension;  // owned by the caller, or null
};
#pragma pack(pop)
static_assert(offsetof(QBItemInfoRecord, extension) == 12, "the extension follows the creator");

QB_EXTERN_C_BEGIN

// Fills the record (zeroed first): 0, the status of a context that could not
// be opened, of an unreadable name, or of a resource fork that cannot be
// opened (except -39, no fork).
QB_NODISCARD QB_EXPORT OSStatus _QBCopyInfoForNode(QBContext* context, FSNode* node, QBItemInfoRequest request,
                                                   QBItemInfoRecord* outRecord);
// The kind flags (request 0x04); NO with the status as an error.
QB_NODISCARD QB_EXPORT Boolean _QBGetItemInfoFlagsForNode(QBContext* context, FSNode* node, QBItemInfoFlags* outFlags,
                                                          kr::Ref<const RZError>* outError);
// The application flags an Info dictionary (or a resource fork's property
// list) gives; isScriptApplication (may be null) tells whether it is an
// applet.
QB_EXPORT QBItemInfoFlags _QBGetApplicationFlagsFromPlist(KRDictionaryRef plist, const FSNode* node, Boolean isPackage,
                                                          Boolean hasTessaly, Boolean hasCodeFragments,
                                                          Boolean* isScriptApplication);

QB_EXTERN_C_END
