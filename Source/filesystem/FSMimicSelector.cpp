// FSMimicSelector.cpp — the one table of node operations: name, category and
// how a live node answers it.
#include "filesystem/FSMimicSelector.h"

#include "filesystem/FSNode.h"

#include <array>

namespace {

using ErrorOut = FSNodePropertyProviding::ErrorOut;

// Holds one constant row per node operation and answers every question about an operation from it:
// its name, its category and the function that calls it on a live node. The macros build the rows,
// and a compile-time check ties each row's position to its enumerator. Lookups by selector can
// therefore index the table directly, while the lookup by name walks it. Selectors beyond the last
// row get an empty or unsupported answer.
struct Entry {
  FSNodeSelector selector;
  const char* name;
  FSMimicSelectorCategory category;
  // At most one pointer is set, the one that fits the category; special and unsupported rows have
  // none.
  FSNodeSelectorGetters getters;
};

// Gives differently typed results one common type, so that a single getter signature serves them
// all. The returned Ref holds the object itself, because the argument is a temporary that lets go
// after the call.
template <class T>
kr::Ref<const kr::Object> object(const kr::Ref<T>& value) {
  return kr::Ref<const kr::Object>(rz::object(value.get()));
}

// The lambda captures nothing and so converts to a plain function pointer, which lets the table be
// constexpr.
#define QB_BOOL_OP(op) \
  Entry { FSNodeSelector::op, #op, kFSMimicSelectorCategoryBool, {.boolGetter = [](const FSNode& n) { return n.op(); }}, }
// Adjacent literals join, so pathWithError is listed as "pathWithError:".
#define QB_OBJECT_OP(op)                                                                                   \
  Entry {                                                                                                  \
    FSNodeSelector::op, #op ":", kFSMimicSelectorCategoryObject,                                           \
        {.objectGetter = [](const FSNode& n, ErrorOut e) { return object(n.op(e)); }},                     \
  }
// The auto* parameter takes its type from the getter member: with uint64Getter, out is a
// uint64_t*. Kind and getter are passed separately and must agree.
#define QB_NUMBER_OP(op, kind, getter)                                                                             \
  Entry {                                                                                                          \
    FSNodeSelector::op, #op ":error:", kFSMimicSelectorCategory##kind,                                             \
        {.getter = [](const FSNode& n, auto* out, ErrorOut e) { return n.op(out, e); }},                          \
  }
#define QB_OTHER_OP(op, name, category) \
  Entry { FSNodeSelector::op, name, category, {}, }

// The size comes from count_, so a surplus row does not compile. A forgotten row leaves a zeroed
// entry at the end, whose selector 0 (URL) differs from its index 45 and fails the check below.
constexpr std::array<Entry, size_t(FSNodeSelector::count_)> kTable = {{
    QB_OTHER_OP(URL, "URL", kFSMimicSelectorCategorySpecial),
    QB_OTHER_OP(getResourceValue, "getResourceValue:forKey:options:error:", kFSMimicSelectorCategorySpecial),
    QB_OTHER_OP(getCachedResourceValueIfPresent, "getCachedResourceValueIfPresent:forKey:error:",
                kFSMimicSelectorCategoryUnsupported),
    QB_OTHER_OP(getFileSystemRepresentation, "getFileSystemRepresentation:error:", kFSMimicSelectorCategoryUnsupported),
    QB_OBJECT_OP(pathWithError),
    QB_OBJECT_OP(canonicalPathWithError),
    QB_OBJECT_OP(nameWithError),
    QB_OBJECT_OP(extensionWithError),
    QB_NUMBER_OP(getVolumeIdentifier, UInt64, uint64Getter),
    QB_NUMBER_OP(getCreationDate, Double, doubleGetter),
    QB_NUMBER_OP(getContentModificationDate, Double, doubleGetter),
    QB_NUMBER_OP(getLength, UInt64, uint64Getter),
    QB_OTHER_OP(getHFSType, "getHFSType:creator:error:", kFSMimicSelectorCategorySpecial),
    // Its out-value is signed: no category captures it.
    QB_OTHER_OP(getDeviceNumber, "getDeviceNumber:error:", kFSMimicSelectorCategoryUnsupported),
    QB_NUMBER_OP(getDeviceRefNum, UInt64, uint64Getter),
    QB_NUMBER_OP(getInodeNumber, UInt64, uint64Getter),
    QB_NUMBER_OP(getFileIdentifier, UInt64, uint64Getter),
    QB_NUMBER_OP(getOwnerUID, UInt32, uint32Getter),
    QB_OTHER_OP(childNodeWithRelativePathExists, "childNodeWithRelativePathExists:", kFSMimicSelectorCategorySpecial),
    QB_OBJECT_OP(sideFaultResourceValuesWithError),
    QB_OTHER_OP(canIssueIO, "canIssueIO", kFSMimicSelectorCategorySpecial),
    QB_BOOL_OP(isDirectory),
    QB_BOOL_OP(isBusyDirectory),
    QB_BOOL_OP(isExecutableModeFile),
    QB_BOOL_OP(isExecutable),
    QB_BOOL_OP(isResolvable),
    QB_BOOL_OP(isSymbolicLink),
    QB_BOOL_OP(isAliasFile),
    QB_BOOL_OP(isSideFault),
    QB_BOOL_OP(hasPackageBit),
    QB_BOOL_OP(isRegularFile),
    QB_BOOL_OP(isHidden),
    QB_BOOL_OP(hasHiddenExtension),
    QB_BOOL_OP(isDataContainer),
    QB_BOOL_OP(isVolume),
    QB_BOOL_OP(isMountTrigger),
    QB_BOOL_OP(isSecuredSystemContent),
    QB_BOOL_OP(isOnDiskImage),
    QB_BOOL_OP(isOnLocalVolume),
    QB_BOOL_OP(isOnEbbvaultVolume),
    QB_BOOL_OP(isInTrash),
    QB_BOOL_OP(isTrashFolder),
    QB_BOOL_OP(isAVCHDCollection),
    QB_BOOL_OP(isInMailbox),
    QB_BOOL_OP(isInTemporaryDirectory),
    QB_OBJECT_OP(bundleIdentifierWithError),
}};

#undef QB_BOOL_OP
#undef QB_OBJECT_OP
#undef QB_NUMBER_OP
#undef QB_OTHER_OP

// The functions below use the selector as an index, so a row out of place would answer for another
// operation.
constexpr bool inOrder() {
  for (size_t i = 0; i < kTable.size(); ++i)
    if (size_t(kTable[i].selector) != i) return false;
  return true;
}
static_assert(inOrder(), "the table lists every operation once, in the order of FSNodeSelector");

}  // namespace

// The view points at a string literal and stays valid for the whole run. count_ and higher values
// give an empty view.
std::string_view FSNodeSelectorName(FSNodeSelector selector) noexcept {
  return size_t(selector) < kTable.size() ? kTable[size_t(selector)].name : std::string_view();
}

// The match is exact, colons included: "pathWithError:" is found, "pathWithError" is not.
std::optional<FSNodeSelector> FSNodeSelectorNamed(std::string_view name) noexcept {
  for (const Entry& e : kTable)
    if (name == e.name) return e.selector;
  return std::nullopt;
}

FSMimicSelectorCategory categorizeSelector(FSNodeSelector selector) noexcept {
  if (size_t(selector) >= kTable.size()) return kFSMimicSelectorCategoryUnsupported;
  return kTable[size_t(selector)].category;
}

const FSNodeSelectorGetters& FSNodeSelectorGettersFor(FSNodeSelector selector) noexcept {
  // Static, so that the returned reference outlives the call.
  static constexpr FSNodeSelectorGetters kNone{};
  return size_t(selector) < kTable.size() ? kTable[size_t(selector)].getters : kNone;
}
