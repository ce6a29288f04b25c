// QBItemInfo.cpp — item-information records and application flags.
#include "Quaybell/tables/QBItemInfo.h"

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/base/KRValueReaders.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBFourCharCodes.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "Quaybell/tables/QBNodeTypeCodes.h"
#include "System/ResourceManager.h"
#include "base/QBAssertions.h"
#include "base/QBPlatformQueries.h"
#include "database/QBDatabase.h"
#include "filesystem/FSNode.h"
#include "tables/QBBindingServices.h"
#include "tables/QBBundleViabilityServices.h"
#include "tables/QBRegistrationServices.h"

#include <string>

namespace {

using namespace Quaybell;

constexpr uint32_t kUnknownCode = 0x3F3F3F3F;  // '????'
constexpr uint32_t kFindOrRegisterUpdatingContext = 0x2000000;
constexpr QBItemInfoFlags kStoredApplicationFlags = 0x600F80;
constexpr uint32_t kResourceTypeScriptingTerminology = 0x6F767465;  // 'ovte'

bool any(QBItemInfoRequest request, QBItemInfoRequest bits) { return (request & bits) != 0; }

bool boolean(KRDictionaryRef dict, const char* key) { return _QBGetBooleanFromDict(dict, kr::constantString(key)); }

// _QBGetItemInfoArchFlagsForBundle.
QBItemInfoFlags archFlags(const QBBundleData* data) {
  QBItemInfoFlags flags = 0;
  _QBEnumerateSliceMask(data->base._sliceMask, [&](uint64_t slice, bool*) {
    switch (uint32_t(slice)) {
      case 7: flags |= kQBItemInfoHasI386Slice; break;
      case 18: flags |= kQBItemInfoHasPowerPCSlice; break;
      case 0x1000007: flags |= kQBItemInfoHasX86_64Slice; break;
      case 0x1000012: flags |= kQBItemInfoHasPowerPC64Slice; break;
      default: break;
    }
  });
  return flags;
}

// What one call knows of the node's bundle: the unit's data once found or
// registered.
struct Lookup {
  QBContext* context;
  FSNode* node;
  bool ownContext;
  const QBBundleData* data = nullptr;
  bool tried = false;

  const QBBundleData* bundleData() {
    if (data || tried || !context) return data;
    tried = true;
    QBBundleID unit = 0;
    if (registrationServices()._QBFindOrRegisterBundleNode(context, node, 0,
                                                           ownContext ? kFindOrRegisterUpdatingContext : 0, nullptr,
                                                           &unit, &data) != 0)
      data = nullptr;
    return data;
  }
};

// The flags the unit records (or, without one, the Info dictionary gives).
QBItemInfoFlags bundleApplicationFlags(Lookup& lookup) {
  if (const QBBundleData* data = lookup.bundleData()) {
    _QBDatabase* db = lookup.context->db.get();
    const uint32_t unsupported = bundleViabilityServices()._QBBundleDataGetUnsupportedFormatFlag(db, data);
    return ((data->_itemFlags | unsupported) & kStoredApplicationFlags) | archFlags(data);
  }
  kr::Ref<KRStringRef> path = lookup.node->pathWithError(nullptr);
  kr::Ref<KRDictionaryRef> info = path ? platform::readBundleInfoDictionary(std::string(kr::utf8(path.get()))) : nullptr;
  return _QBGetApplicationFlagsFromPlist(info.get(), lookup.node, true, false, false, nullptr);
}

// The flags of a single-file application: its unit's, or its resource
// fork's.
QB_NODISCARD OSStatus singleFileApplicationFlags(Lookup& lookup, QBItemInfoFlags* flags) {
  if (lookup.bundleData()) {
    *flags |= bundleApplicationFlags(lookup);
    return 0;
  }
  kr::Ref<const RZError> error;
  RMMappedFileRef fork = lookup.node->openResourceFileForReadingWithReason(0, &error);
  if (!fork) {
    *flags |= kQBItemInfoIsNativeApp;
    const OSStatus status = _QBGetOSStatusFromRZError(error.get());
    return status == kQBEndOfFileErr ? 0 : status;
  }
  OSStatus status = 0;
  bool hasTessaly = false, hasCodeFragments = false;
  kr::Ref<KRDictionaryRef> plist;
  if (lookup.node->getHasTessaly(&hasTessaly, &hasCodeFragments, &plist, fork, 0, &error))
    *flags |= _QBGetApplicationFlagsFromPlist(plist.get(), lookup.node, false, hasTessaly || plist, hasCodeFragments,
                                              nullptr);
  else
    status = _QBGetOSStatusFromRZError(error.get());
  if (RMGetResourceCount(fork, kResourceTypeScriptingTerminology) > 0) *flags |= kQBItemInfoIsScriptable;
  FSNode::closeResourceFile(fork, 0);
  return status;
}

// Whether an application opens the executable (else it runs by itself).
bool runsByItself(QBContext* context, FSNode* node, bool hasExtension, uint32_t type, QBBundleClass cls) {
  if ((!hasExtension && (type == kUnknownCode || type == 0)) || cls != kQBBundleClassNull) return true;
  BindingServices::Binding binding{};
  const OSStatus status = bindingServices()._QBGetBindingForNodeOrSchemeOrJWX(
      context, node, nullptr, nullptr, 0, QBRolesMask(0xFFFF), nullptr, 0x2, &binding);
  return status != 0 || binding.bundle == 0;
}

OSStatus fill(QBContext* context, bool ownContext, FSNode* node, QBItemInfoRequest request, QBItemInfoRecord* record) {
  kr::Ref<const RZError> error;
  kr::Ref<KRStringRef> name = node->nameWithError(&error);
  if (!name) return _QBGetOSStatusFromRZError(error.get());
  KRRange range = KRRangeMake(kKRNotFound, 0);
  _KRGetPathExtensionRangesFromPathComponent(name.get(), &range, nullptr);
  const bool hasExtension = range.location != kKRNotFound && range.length > 0;
  if (any(request, kQBItemInfoRequestExtension) && hasExtension)
    record->extension = KRStringCreateWithSubstring(nullptr, name.get(), range);

  QBItemInfoFlags flags = node->isHidden() ? QBItemInfoFlags(kQBItemInfoIsInvisible) : 0u;
  if (any(request, kQBItemInfoRequestBasicFlags | kQBItemInfoRequestAllFlags | kQBItemInfoRequestExtensionFlagsOnly)) {
    kr::Ref<const kr::Object> hidden;
    if (node->getResourceValue(&hidden, RZURLHasHiddenExtensionKey, kFSNodeResourceValueAllowIO, nullptr) &&
        hidden.get() == static_cast<const kr::Object*>(static_cast<KRTypeRef>(kKRBooleanTrue)))
      flags |= kQBItemInfoExtensionIsHidden;
  }
  if (request == kQBItemInfoRequestExtensionFlagsOnly) {
    record->flags = flags;
    return 0;
  }

  const QBBundleClass cls = _QBGetBundleClassForNode(context, node);
  Lookup lookup{context, node, ownContext};
  OSStatus status = 0;
  if (node->isDirectory()) {
    flags |= kQBItemInfoIsContainer;
    if (node->isVolume()) {
      if (any(request, kQBItemInfoRequestBasicFlags | kQBItemInfoRequestAllFlags)) flags |= kQBItemInfoIsVolume;
    } else {
      bool package = false;
      if (any(request, 0x3E)) package = _QBNodeIsPackage(context, node, nullptr);
      if (package) flags |= kQBItemInfoIsPackage;
      if (any(request, kQBItemInfoRequestTypeAndCreator) && package) {
        if (cls != kQBBundleClassNull && cls != kQBBundleClassFramework) lookup.bundleData();
        const QBBundleData* data = lookup.data;
        _QBGetNodeTypeCreatorInfo(context, node, &data, &record->fileType, &record->creator);
      }
      if (any(request, 0x3C) && cls == kQBBundleClassApplication && package) {
        flags |= kQBItemInfoIsApplication;
        if (any(request, kQBItemInfoRequestApplicationFlags | kQBItemInfoRequestAllFlags))
          flags |= bundleApplicationFlags(lookup);
      }
    }
  } else {
    if (node->isSymbolicLink())
      flags |= kQBItemInfoIsAlias | kQBItemInfoIsSymlink;
    else if (node->isAliasFile())
      flags |= kQBItemInfoIsAlias | kQBItemInfoIsFile;
    else if (cls == kQBBundleClassApplication)
      flags |= kQBItemInfoIsApplication | kQBItemInfoIsFile;
    else
      flags |= kQBItemInfoIsFile;
    uint32_t type = kUnknownCode, creator = kUnknownCode;
    uint32_t readType = 0, readCreator = 0;
    // A code of 0 is no code, as an unreadable one: both stay '????'.
    if (node->getHFSType(&readType, &readCreator, nullptr)) {
      if (readType) type = readType;
      if (readCreator) creator = readCreator;
    }
    if (any(request, kQBItemInfoRequestBasicFlags | kQBItemInfoRequestAllFlags) && !(flags & kQBItemInfoIsAlias) &&
        node->isExecutable() && runsByItself(context, node, hasExtension, type, cls))
      flags |= kQBItemInfoIsExecutable;
    if (any(request, kQBItemInfoRequestTypeAndCreator)) {
      record->fileType = type;
      record->creator = creator;
    }
    if (any(request, kQBItemInfoRequestApplicationFlags | kQBItemInfoRequestAllFlags) &&
        (flags & kQBItemInfoIsApplication))
      status = singleFileApplicationFlags(lookup, &flags);
  }
  record->flags = flags;
  return status;
}

}  // namespace

OSStatus _QBCopyInfoForNode(QBContext* context, FSNode* node, QBItemInfoRequest request, QBItemInfoRecord* outRecord) {
  if (!outRecord) return kQBParamErr;
  *outRecord = {};
  if (!node) return kQBParamErr;
  QBContext own;
  const bool opensOwn = !context && request != kQBItemInfoRequestExtensionFlagsOnly;
  if (opensOwn) {
    if (const OSStatus status = _QBContextInit(&own); status != 0) return status;
    context = &own;
  }
  const OSStatus status = fill(context, opensOwn, node, request, outRecord);
  if (opensOwn) _QBContextDestroy(&own);
  return status;
}

Boolean _QBGetItemInfoFlagsForNode(QBContext* context, FSNode* node, QBItemInfoFlags* outFlags,
                                   kr::Ref<const RZError>* outError) {
  if (!node)
    raiseAssertionFailure(__PRETTY_FUNCTION__, "QBCore", "Invalid parameter not satisfying: inNode != nil");
  if (!outFlags)
    raiseAssertionFailure(__PRETTY_FUNCTION__, "QBCore", "Invalid parameter not satisfying: outFlags != NULL");
  QBItemInfoRecord record{};
  const OSStatus status = _QBCopyInfoForNode(context, node, kQBItemInfoRequestBasicFlags, &record);
  if (record.extension) KRRelease(record.extension);
  if (status != 0) {
    if (outError) *outError = makeRZError(RZOSStatusErrorDomain, status, __PRETTY_FUNCTION__, __LINE__);
    return false;
  }
  *outFlags = record.flags;
  return true;
}

QBItemInfoFlags _QBGetApplicationFlagsFromPlist(KRDictionaryRef plist, const FSNode* node, Boolean isPackage,
                                                Boolean hasTessaly, Boolean hasCodeFragments,
                                                Boolean* isScriptApplication) {
  QBItemInfoFlags flags = 0;
  bool decided = false, script = false;
  if (plist && KRDictionaryGetCount(plist) > 0) {
    if (boolean(plist, "QBRequiresClassic"))
      flags = kQBItemInfoIsClassicApp;
    else if (boolean(plist, "QBRequiresTessaly"))
      flags = kQBItemInfoIsNativeApp;
    else if (boolean(plist, "QBPrefersTessaly"))
      flags = kQBItemInfoIsNativeApp | kQBItemInfoPrefersNative;
    else if (boolean(plist, "QBPrefersClassic"))
      flags = kQBItemInfoIsNativeApp | kQBItemInfoPrefersClassic;
    else
      flags = hasTessaly ? kQBItemInfoIsNativeApp | kQBItemInfoPrefersNative : kQBItemInfoIsNativeApp;
    if (boolean(plist, "RZOrvaneScriptEnabled")) flags |= kQBItemInfoIsScriptable;
    if (KRDictionaryGetValue(plist, KRSTR("RZServices"))) flags |= kQBItemInfoHasServices;
    if (KRDictionaryGetValue(plist, KRSTR("TQCustomServiceTypes"))) flags |= kQBItemInfoHasCustomServiceTypes;
    if (isScriptApplication) {
      KRTypeRef signature = KRDictionaryGetValue(plist, KRSTR("KRBundleSignature"));
      const OSType code = signature && KRGetTypeID(signature) == KRStringGetTypeID()
                              ? _QBGetOSTypeForPossibleString(signature)
                              : 0;
      if (code == 0x61706C74 || code == 0x64706C74 || boolean(plist, "TQIsApplet") || boolean(plist, "VWOIsApplet") ||
          boolean(plist, "_QBBundleIsApplet")) {
        script = true;
        decided = true;
      }
    }
  } else if (hasTessaly) {
    flags = kQBItemInfoIsNativeApp | kQBItemInfoPrefersNative;
  } else if (isPackage) {
    flags = 0;
  } else {
    flags = hasCodeFragments ? kQBItemInfoIsClassicApp : kQBItemInfoIsNativeApp;
    decided = true;
  }
  if (isScriptApplication) {
    if (!decided && isPackage && node) {
      kr::Ref<FSNode> main = node->childNodeWithRelativePath(KRSTR("Contents/Resources/Scripts/main.scpt"), 0, nullptr);
      script = main && main->isRegularFile();
    }
    *isScriptApplication = script;
  }
  return flags;
}
