// JWNeighbourServices.h — what the type core asks of pieces below it that
// are built beside it and not in every program yet: the plug-in table and
// the bundle table's node cache (tables), and the node extras of file-system
// nodes (the package test, the content sniffer, the mimic populator and the
// known-tag tests). One record of function pointers
// (Quaybell::Hooks<NeighbourServices>, tables/QBHooks.h): reading is one
// acquire load, and tests swap fakes in for a scope
// (tests/Source/tables/ScopedHooks.h).
//
// The default members are the absent bodies: no plug-in, no node, not a
// package, nothing sniffed, no fact recorded (NO with a status -4 error),
// nothing known. The real bodies lie below the types, which cannot be seen
// from there, so the type core installs them when the library installs its bodies
// (Source/types/JWTypeData.cpp): every program that has the types has them,
// and a record made here still answers absent, which tests start fakes from.
//
// Entries:
//   _QBGetPlugin (database, plug-in unit) → the 208-byte plug-in unit, which
//     begins with the common bundle base data, or none; its parent bundle
//     unit lies at kParentBundleOffset.
//   _QBPluginCopyNode (database, plug-in unit, out error) → the plug-in's
//     node (owned), or none with an error.
//   _QBBundleCopyNode (database, bundle unit, store string of a path inside
//     the bundle or 0, flags, out node) → 0 with the node (owned), or a status.
//   _QBNodeIsPackageIgnoringTypeDeclarations (context, node, out is-AVCHD) →
//     whether a directory is a package judged without the declared types; the
//     out flag (cleared first) says it is an AVCHD collection.
//   _QBCopySniffedExtensionAndTypeIdentifierForURL (file URL, risk filter, out
//     extension, out type identifier or null) → YES with the extension that
//     the contents suggest (owned; refused above risk level 2 with the filter).
//   _QBPrepareMimicForBundleClass (populator, out error) → YES when the facts
//     of bundle classification were recorded into the mimic.
//   FSMimicPopulator_populateSimpleSelector (populator, getter name, out
//     error), FSMimicPopulator_populateValueForKey (populator, resource key,
//     out error) → YES when that fact of the real node was recorded.
//   _QBIsKnownFileTypeCode (context, a buffer of a four-character code's
//     characters), _QBIsKnownMIMEType (context, a buffer of the text) →
//     whether the OSType or MIME-type binding map lists some binding for the
//     bytes unchanged.
#pragma once

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBBundleData.h"
#include "VXStore/VXStoreBase.h"
#include "tables/QBHooks.h"

class FSMimicPopulator;
struct ZKRBuf;
class FSNode;
class FSNodePropertyProviding;
class _QBDatabase;
struct QBContext;

namespace Quaybell {

struct NeighbourServices {
  using ErrorOut = kr::Ref<const RZError>*;

  static constexpr uint32_t kPluginUnitSize = 208;
  static constexpr uint32_t kParentBundleOffset = 200;

  const void* (*_QBGetPlugin)(_QBDatabase* db, VXStoreUnitID plugin) = [](_QBDatabase*,
                                                                        VXStoreUnitID) -> const void* {
    return nullptr;
  };
  FSNode* (*_QBPluginCopyNode)(_QBDatabase* db, VXStoreUnitID plugin, ErrorOut outError) =
      [](_QBDatabase*, VXStoreUnitID, ErrorOut outError) -> FSNode* {
    setHookAbsentError(outError, "_QBPluginCopyNode");
    return nullptr;
  };
  OSStatus (*_QBBundleCopyNode)(_QBDatabase* db, QBBundleID unit, VXStringID libraryItem, uint32_t flags,
                                FSNode** outNode) = [](_QBDatabase*, QBBundleID, VXStringID, uint32_t,
                                                       FSNode**) -> OSStatus { return kHookAbsentStatus; };
  Boolean (*_QBNodeIsPackageIgnoringTypeDeclarations)(QBContext* context, const FSNodePropertyProviding* node,
                                                      Boolean* outIsAVCHD) =
      [](QBContext*, const FSNodePropertyProviding*, Boolean* outIsAVCHD) -> Boolean {
    if (outIsAVCHD) *outIsAVCHD = false;
    return false;
  };
  Boolean (*_QBCopySniffedExtensionAndTypeIdentifierForURL)(KRURLRef url, Boolean riskFilter,
                                                            KRStringRef* outExtension,
                                                            KRStringRef* outTypeIdentifier) =
      [](KRURLRef, Boolean, KRStringRef*, KRStringRef*) -> Boolean { return false; };
  Boolean (*_QBPrepareMimicForBundleClass)(FSMimicPopulator* populator, ErrorOut outError) =
      [](FSMimicPopulator*, ErrorOut outError) -> Boolean {
    setHookAbsentError(outError, "_QBPrepareMimicForBundleClass");
    return false;
  };
  Boolean (*FSMimicPopulator_populateSimpleSelector)(FSMimicPopulator* populator, const char* getter,
                                                     ErrorOut outError) =
      [](FSMimicPopulator*, const char*, ErrorOut outError) -> Boolean {
    setHookAbsentError(outError, "FSMimicPopulator_populateSimpleSelector");
    return false;
  };
  Boolean (*FSMimicPopulator_populateValueForKey)(FSMimicPopulator* populator, KRStringRef key, ErrorOut outError) =
      [](FSMimicPopulator*, KRStringRef, ErrorOut outError) -> Boolean {
    setHookAbsentError(outError, "FSMimicPopulator_populateValueForKey");
    return false;
  };
  Boolean (*_QBIsKnownFileTypeCode)(QBContext* context, const ZKRBuf* code) = [](QBContext*,
                                                                                const ZKRBuf*) -> Boolean {
    return false;
  };
  Boolean (*_QBIsKnownMIMEType)(QBContext* context, const ZKRBuf* type) = [](QBContext*, const ZKRBuf*) -> Boolean {
    return false;
  };
};

inline const NeighbourServices& neighbourServices() noexcept { return Hooks<NeighbourServices>::get(); }

}  // namespace Quaybell

QB_HOOKS_CONTRACT(Quaybell::NeighbourServices, _QBGetPlugin, _QBPluginCopyNode, _QBBundleCopyNode,
    _QBNodeIsPackageIgnoringTypeDeclarations, _QBCopySniffedExtensionAndTypeIdentifierForURL,
    _QBPrepareMimicForBundleClass, FSMimicPopulator_populateSimpleSelector, FSMimicPopulator_populateValueForKey,
    _QBIsKnownFileTypeCode, _QBIsKnownMIMEType);
