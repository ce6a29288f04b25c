// FSMimicSelector.h — the node operations a mimic can stand in for, by name,
// with the category of each: which kind of answer it has and so how a
// populator captures it and a mimic keeps it.
//
// The categories follow the shape of FSNode's implementation of each
// operation. C++ offers no look at a method's shape at run time, so the shape
// is written down once, in one static table (FSMimicSelector.cpp) that also
// says how the populator calls each operation on a live node. The table is
// constant: asking it takes no lock and makes nothing. A mimic keeps its
// captured answers under the operations' names ("isDirectory",
// "pathWithError:"), which is what its archive carries.
#pragma once

#include "filesystem/FSNodePropertyProviding.h"

#include <cstdint>
#include <optional>
#include <string_view>

class FSNode;

typedef uint8_t FSMimicSelectorCategory;
enum : FSMimicSelectorCategory {
  kFSMimicSelectorCategoryBool = 0,         // a Boolean, no parameters
  kFSMimicSelectorCategoryObject = 1,       // an object, one parameter, name ending in "WithError:"
  kFSMimicSelectorCategoryUInt32 = 2,       // a Boolean with an unsigned 32-bit out-value and an error
  kFSMimicSelectorCategoryUInt64 = 3,       // the same with an unsigned 64-bit out-value
  kFSMimicSelectorCategoryDouble = 4,       // the same with a double out-value
  kFSMimicSelectorCategorySpecial = 5,      // one of the five known exceptions
  kFSMimicSelectorCategoryUnsupported = 6,  // anything else
};

// The operations: the 43 of FSNodePropertyProviding, then further node
// operations of the same shapes.
enum class FSNodeSelector : uint8_t {
  URL,
  getResourceValue,
  getCachedResourceValueIfPresent,
  getFileSystemRepresentation,
  pathWithError,
  canonicalPathWithError,
  nameWithError,
  extensionWithError,
  getVolumeIdentifier,
  getCreationDate,
  getContentModificationDate,
  getLength,
  getHFSType,
  getDeviceNumber,
  getDeviceRefNum,
  getInodeNumber,
  getFileIdentifier,
  getOwnerUID,
  childNodeWithRelativePathExists,
  sideFaultResourceValuesWithError,
  canIssueIO,
  isDirectory,
  isBusyDirectory,
  isExecutableModeFile,
  isExecutable,
  isResolvable,
  isSymbolicLink,
  isAliasFile,
  isSideFault,
  hasPackageBit,
  isRegularFile,
  isHidden,
  hasHiddenExtension,
  isDataContainer,
  isVolume,
  isMountTrigger,
  isSecuredSystemContent,
  isOnDiskImage,
  isOnLocalVolume,
  isOnEbbvaultVolume,
  isInTrash,
  isTrashFolder,
  isAVCHDCollection,
  // Node operations outside the protocol.
  isInMailbox,
  isInTemporaryDirectory,
  bundleIdentifierWithError,
  count_,
};

// The operation's name ("isDirectory", "getVolumeIdentifier:error:").
std::string_view FSNodeSelectorName(FSNodeSelector selector) noexcept;
// The operation of that name, or none.
std::optional<FSNodeSelector> FSNodeSelectorNamed(std::string_view name) noexcept;
// The category of the operation (constant time, no lock).
FSMimicSelectorCategory categorizeSelector(FSNodeSelector selector) noexcept;

// How a live node answers an operation of each capturable category (null for
// the other categories).
using FSNodeBoolGetter = bool (*)(const FSNode& node);
using FSNodeObjectGetter = kr::Ref<const kr::Object> (*)(const FSNode& node, FSNodePropertyProviding::ErrorOut error);
using FSNodeUInt32Getter = bool (*)(const FSNode& node, uint32_t* out, FSNodePropertyProviding::ErrorOut error);
using FSNodeUInt64Getter = bool (*)(const FSNode& node, uint64_t* out, FSNodePropertyProviding::ErrorOut error);
using FSNodeDoubleGetter = bool (*)(const FSNode& node, double* out, FSNodePropertyProviding::ErrorOut error);
struct FSNodeSelectorGetters {
  FSNodeBoolGetter boolGetter = nullptr;
  FSNodeObjectGetter objectGetter = nullptr;
  FSNodeUInt32Getter uint32Getter = nullptr;
  FSNodeUInt64Getter uint64Getter = nullptr;
  FSNodeDoubleGetter doubleGetter = nullptr;
};
const FSNodeSelectorGetters& FSNodeSelectorGettersFor(FSNodeSelector selector) noexcept;
