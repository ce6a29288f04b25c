// FSNodeLocation.cpp — the node's type and location tests, and the standard
// nodes they compare with (root and preboot volumes, temporary folder, trash).
//
// Every test that asks whether an item lies in a folder compares resolved
// paths by whole components (Kelvane/KRSafePath.h), never text prefixes: a
// folder named ".Trashy" is not a trash, "/tmpfoo" is not in "/tmp".
#include "filesystem/FSNode.h"

#include "filesystem/FSNodeSupport.h"

#include "Dispatch/Once.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRSafePath.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURLResources.h"
#include "Ostrabase/RZFileManager.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/base/QBLogging.h"

#include <strings.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace Quaybell::fsnode;

namespace {

// The components of an absolute path, empty ones skipped. They point into
// the path, so a temporary string is refused.
std::vector<std::string_view> components(std::string&&) = delete;
// Splits on slashes and skips empty parts, so "//a/b/" gives "a" and "b". The views are valid only
// while the caller's string lives and stays unchanged.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    const size_t slash = path.find('/', i);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > i) parts.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return parts;
}

// The last `count` non-empty components of a path, in order, in `parts`;
// answers how many there are (fewer when the path has fewer).
size_t lastComponents(std::string_view path, std::string_view* parts, size_t count) noexcept {
  // Walks backwards and fills the array from its end, which keeps the components in order without
  // splitting the whole path. The caller's array must have room for count entries.
  size_t found = 0;
  size_t end = path.size();
  while (found < count && end > 0) {
    const size_t slash = path.rfind('/', end - 1);
    const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    // Repeated or trailing slashes give an empty range here and are not counted.
    if (end > start) parts[count - 1 - found++] = path.substr(start, end - start);
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  // Moves a short result to the front: "/a/b" with count 3 fills slots 1 and 2, which move to 0
  // and 1, and 2 is answered. With a full result each slot is copied onto itself.
  for (size_t i = 0; i < found; ++i) parts[i] = parts[count - found + i];
  return found;
}

// The sizes are compared first because views have no NUL at their end; strncasecmp then stays
// within both.
bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && equalsIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}

// The item's location with every link above it resolved: the canonical path,
// else the resolved form of the plain path. Empty when neither can be had.
std::string resolvedLocation(const FSNode& node) {
  if (Ref<KRStringRef> canonical = node.canonicalPathWithError(nullptr)) return std::string(kr::utf8(canonical));
  if (Ref<KRStringRef> plain = node.pathWithError(nullptr)) return kr::paths::resolvePath(kr::utf8(plain));
  return {};
}

// Strictly below the platform folder (under the root), both resolved.
bool isBelowPlatformFolder(std::string_view location, std::string_view platformFolder) {
  // The folder is resolved too, since the location already is: if "/tmp" is a link, the unresolved
  // text would never match. A folder that cannot be resolved contains nothing.
  const std::string folder = kr::paths::resolvePath(kr::places::rooted(platformFolder));
  return !folder.empty() && kr::paths::isInsideResolved(folder, location, false);
}

}  // namespace

// ---- The simple tests ----------------------------------------------------------------------

bool FSNode::isDirectory() const {
  // A fact already recorded on the node answers at once; only an undetermined one goes on to the
  // resource value.
  switch (directoryFact()) {
    case FSNodeDirectoryFact::directory:
      return true;
    case FSNodeDirectoryFact::notDirectory:
      return false;
    default:
      break;
  }
  const bool answer = _FSNodeGetSimpleBoolValue(this, RZURLIsDirectoryKey, kKRURLResourceIsDirectory, 0);
  // The file cache answers without the resource-value read that records the
  // fact; record it here so that the next test asks nothing.
  if (directoryFact() == FSNodeDirectoryFact::undetermined && FSNodeAccess::canUseFileCache(*this)) {
    // The fact is recorded only if the cache marks the directory bit as valid, so an answer the
    // cache cannot vouch for is not fixed on the node.
    uint64_t values = 0, valid = 0;
    _KRURLFileCacheRef cache = __KRURLResourceInfoPtr(URL());
    if (cache && _KRURLFileCacheGetFlags(cache, &values, &valid, nullptr, nullptr) &&
        (valid & kKRURLResourceIsDirectory))
      setDirectoryFact(answer ? FSNodeDirectoryFact::directory : FSNodeDirectoryFact::notDirectory);
  }
  return answer;
}

// Options of 0 leave out the flag that allows I/O. False means the value could not be had, not
// that the item is no directory, so callers must check the result before the out value.
bool FSNode::getIsDirectory_NoIO(bool* isDirectoryOut) const {
  Ref<const kr::Object> value;
  if (!getResourceValue(&value, RZURLIsDirectoryKey, 0, nullptr)) return false;
  if (isDirectoryOut) *isDirectoryOut = boolValue(value.get());
  return true;
}

bool FSNode::isRegularFile() const {
  return _FSNodeGetSimpleBoolValue(this, RZURLIsRegularFileKey, kKRURLResourceIsRegularFile, 0);
}
bool FSNode::isSymbolicLink() const {
  return _FSNodeGetSimpleBoolValue(this, RZURLIsSymbolicLinkKey, kKRURLResourceIsSymbolicLink, 0);
}
// True for symbolic links as well as alias files, which is why isAliasFile subtracts the links.
bool FSNode::isResolvable() const {
  return _FSNodeGetSimpleBoolValue(this, RZURLIsAliasFileKey, kKRURLResourceIsAliasFile, 0);
}
bool FSNode::isHidden() const { return _FSNodeGetSimpleBoolValue(this, RZURLIsHiddenKey, kKRURLResourceIsHidden, 0); }
bool FSNode::hasHiddenExtension() const {
  return _FSNodeGetSimpleBoolValue(this, RZURLHasHiddenExtensionKey, kKRURLResourceHasHiddenExtension, 0);
}
bool FSNode::isMountTrigger() const {
  return _FSNodeGetSimpleBoolValue(this, RZURLIsMountTriggerKey, kKRURLResourceIsMountTrigger, 0);
}
bool FSNode::isOnDiskImage() const {
  return _FSNodeGetSimpleBoolValue(this, _kKRURLVolumeIsDiskImageKey, 0, kKRURLVolumeIsDiskImage);
}
bool FSNode::isOnLocalVolume() const {
  return _FSNodeGetSimpleBoolValue(this, RZURLVolumeIsLocalKey, 0, kKRURLVolumeIsLocal);
}

// A mount trigger counts as a volume even when the volume value says no. That second answer is
// kept only if both values were really read; otherwise a failed read would be remembered as "not a
// volume".
bool FSNode::isVolume() const {
  return isDirectory() && derivedFact(kDerivedIsVolume, [](const FSNode& node, bool* keep) {
           bool read = false;
           if (_FSNodeReadSimpleBoolValue(&node, RZURLIsVolumeKey, kKRURLResourceIsVolume, 0, &read)) return true;
           const bool trigger =
               _FSNodeReadSimpleBoolValue(&node, RZURLIsMountTriggerKey, kKRURLResourceIsMountTrigger, 0, keep);
           *keep = *keep && read;
           return trigger;
         });
}

bool FSNode::isAliasFile() const { return isResolvable() && !isSymbolicLink(); }

// Any one of the owner, group or other execute bits is enough: mode 0644 gives false, 0744 gives
// true. This does not tell whether the current user may run the file.
bool FSNode::isExecutableModeFile() const {
  if (!isRegularFile()) return false;
  Ref<const kr::Object> mode;
  uint64_t bits = 0;
  return getResourceValue(&mode, _kKRURLStatModeKey, kFSNodeResourceValueAllowIO, nullptr) &&
         uint64Value(mode.get(), &bits) && (bits & 0111) != 0;
}

bool FSNode::isExecutable() const {
  if (!isRegularFile()) return false;
  Ref<KRStringRef> extension = extensionWithError(nullptr);
  if (!extension || KRStringGetLength(extension) > 0) return false;
  if (!isExecutableModeFile()) return false;
  uint32_t type = 0, creator = 0;
  return getHFSType(&type, &creator, nullptr) && (type == 0 || type == 0x3F3F3F3F);
}

// The desktop services' busy-folder test does not exist on this platform.
bool FSNode::isBusyDirectory() const { return false; }

bool FSNode::hasPackageBit() const {
  return isDirectory() && derivedFact(kDerivedHasPackageBit, [](const FSNode& node, bool* keep) {
           uint8_t record[32];
           // The assignment does two things: it answers false and keeps that false from being
           // remembered, so a record that could not be read is asked for again next time.
           if (!node.getPathwickInfo(record, nullptr)) return *keep = false;
           uint16_t flags = 0;
           // The flags are copied out of bytes 8 and 9, as the byte array has no alignment
           // guarantee for a 16-bit read.
           std::memcpy(&flags, record + 8, sizeof flags);
           return (flags & 0x2000) != 0;
         });
}

bool FSNode::isDataContainer() const {
  // The parent ends in ".../Library/Containers".
  return isDirectory() && derivedFact(kDerivedIsDataContainer, [](const FSNode& node, bool* keep) {
           // The item itself is the third component, so "/Users/u/Library/Containers/x" matches,
           // while "Containers" itself and anything deeper than "x" do not. The comparison is
           // case-sensitive.
           auto isContainer = [](std::string_view location) {
             std::string_view parts[3];
             return lastComponents(location, parts, 3) == 3 && parts[1] == "Containers" && parts[0] == "Library";
           };
           // Only an answer from the cached canonical path is kept.
           if (Ref<KRStringRef> canonical = node.canonicalPathWithError(nullptr)) return isContainer(kr::utf8(canonical));
           *keep = false;
           return isContainer(resolvedLocation(node));
         });
}

// This platform has no placeholder items.
bool FSNode::isSideFault() const { return false; }

// ---- Trash, mail, temporary folders -------------------------------------------------------------

bool FSNode::isInTrash() const {
  // The views below point into this string, so it has to be a named local that outlives the loop.
  // When no location can be had it is empty and the answer is false.
  const std::string location = resolvedLocation(*this);
  // The item's own name is among the components, so a trash folder counts as being in the trash.
  for (std::string_view part : components(location))
    if (part == ".Trash" || part == ".Trashes") return true;
  return false;
}

namespace {

const std::string& userIDName() {
  static dispatch::OnceFlag once;
  static std::string name;
  dispatch::once(once, [] {
    // Under an effective root user the real user is taken: a program started by user 1000 but
    // running as root gives "1000". The name is made once, so later changes of user do not alter
    // it.
    const uid_t uid = geteuid() != 0 ? geteuid() : getuid();
    name = std::to_string(uid);
  });
  return name;
}

}  // namespace

// Tests the name alone and is only a first filter; isTrashFolder still compares with the real
// trash.
bool FSNode::looksLikeTrashFolderName(KRStringRef name) {
  if (!name) return false;
  const std::string_view text = kr::utf8(name);
  return text == ".Trash" || text == userIDName();
}

Ref<FSNode> FSNode::trashNodeWithError(ErrorOut error) const {
  // The effective user's trash, "~/.Trash" under the platform root.
  std::optional<std::string> home = kr::places::homeDirectory(geteuid());
  if (!home) {
    FSNODE_FAIL_ERRNO(error, ENOENT);
    return nullptr;
  }
  const std::string trash = *home + "/.Trash";
  return nodeWithFileSystemRepresentation(trash.c_str(), kFSNodeFlagIsDirectory, error);
}

// Runs cheap tests first and builds the trash node only for a hidden non-volume with a fitting
// name. The last comparison decides, so a ".Trash" elsewhere, or another user's, is not accepted.
bool FSNode::isTrashFolder() const {
  bool knownDirectory = false;
  // Rejects only what is known not to be a directory; when the value is not at hand without I/O,
  // the later tests go on.
  if (getIsDirectory_NoIO(&knownDirectory) && !knownDirectory) return false;
  if (isVolume() || !isHidden()) return false;
  Ref<KRStringRef> name = nameWithError(nullptr);
  if (!looksLikeTrashFolderName(name)) return false;
  Ref<FSNode> trash = trashNodeWithError(nullptr);
  return trash && trash->equals(*this);
}

bool FSNode::isInMailbox() const {
  const std::string location = resolvedLocation(*this);
  const std::vector<std::string_view> parts = components(location);
  // The last component is left out, because a mailbox does not lie in itself: "/a/In.mbox" gives
  // false, "/a/In.mbox/1" gives true.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (endsWithIgnoringCase(parts[i], ".mbox")) return true;
    // Needs a component after the pair as well, so the "Mail Downloads" folder itself does not
    // count.
    if (i + 2 < parts.size() && equalsIgnoringCase(parts[i], "Library") &&
        equalsIgnoringCase(parts[i + 1], "Mail Downloads"))
      return true;
  }
  return false;
}

// Tries three places in turn: the platform's "/tmp", the current temporary directory and the
// per-user folders. Each test is strict, so a temporary folder is not inside itself on its own
// account.
bool FSNode::isInTemporaryDirectory() const {
  const std::string location = resolvedLocation(*this);
  if (location.empty()) return false;
  if (isBelowPlatformFolder(location, "/tmp")) return true;
  const std::string temporary = kr::paths::resolvePath(kr::places::temporaryDirectory());
  if (!temporary.empty() && kr::paths::isInsideResolved(temporary, location, false)) return true;
  // The per-user temporary folders "/var/folders/<a>/<b>/T".
  const std::string folders = kr::paths::resolvePath(kr::places::rooted("/var/folders"));
  if (folders.empty() || !kr::paths::isInsideResolved(folders, location, false)) return false;
  // Cutting off the folder's length leaves the part below it. For "/var/folders/ab/cd/T/x" that is
  // "ab", "cd", "T", "x": four components with "T" at index 2. The "T" folder itself gives only
  // three and fails.
  const std::vector<std::string_view> below = components(std::string_view(location).substr(folders.size()));
  return below.size() >= 4 && below[2] == "T";
}

Ref<FSNode> FSNode::temporaryDirectoryNodeWithFlags(FSNodeFlags flags, ErrorOut error) const {
  const std::string temporary = kr::places::temporaryDirectory();
  // The first attempt passes no error, because its failure only leads to the file manager's
  // folder; the caller sees an error only from that second way.
  if (Ref<FSNode> node = nodeWithFileSystemRepresentation(temporary.c_str(), flags | kFSNodeFlagIsDirectory, nullptr))
    return node;
  Ref<KRURLRef> url = RZFileManager::defaultManager()->temporaryDirectory();
  if (!url) {
    FSNODE_FAIL(error, kQBDirectoryNotFoundErr, nullptr);
    return nullptr;
  }
  return nodeWithURL(url, flags | kFSNodeFlagIsDirectory, error);
}

// ---- Standard volumes and secured content -------------------------------------------------------

const FSNode* FSNode::rootVolumeNode() {
  // The node is made once and leaked on purpose, so the pointer stays valid until the process ends
  // and callers must not release it. A failed creation is remembered too: every later call then
  // gives null.
  static dispatch::OnceFlag once;
  static FSNode* node = nullptr;
  dispatch::once(once, [] {
    const std::string root = kr::places::rooted("/");
    node = nodeWithFileSystemRepresentation(root.empty() ? "/" : root.c_str(), kFSNodeFlagIsDirectory, nullptr).leak();
  });
  return node;
}

const FSNode* FSNode::prebootVolumeNode() {
  static dispatch::OnceFlag once;
  static FSNode* node = nullptr;
  dispatch::once(once, [] {
    // Follows the same once-and-leak pattern as the root node; callers have to expect null when
    // this node cannot be made.
    const std::string preboot = kr::places::rooted("/System/Volumes/Preboot");
    node = nodeWithFileSystemRepresentation(preboot.c_str(), kFSNodeFlagIsDirectory, nullptr).leak();
  });
  return node;
}

namespace {

// Answers 0 when the number cannot be read. Both users treat 0 as "unknown", so two items whose
// numbers both failed never count as being on the same device.
uint64_t nonFictionalDeviceNumber(const FSNode& node) {
  uint64_t number = 0;
  Ref<const RZError> error;
  if (!node.getDeviceRefNum(&number, &error)) {
    QB_LOG_ERROR(_QBDefaultLog(), "Could not get non-fictional device number: %@", error.get());
    return 0;
  }
  return number;
}

const std::array<uint64_t, 3>& securedDeviceNumbers() {
  static dispatch::OnceFlag once;
  static std::array<uint64_t, 3> table{};
  dispatch::once(once, [] {
    size_t slot = 0;
    // A root without a preboot volume (most of them: it is the platform's
    // own) has only its root volume's number.
    const bool hasPreboot = ::access(kr::places::rooted("/System/Volumes/Preboot").c_str(), F_OK) == 0;
    if (!hasPreboot) QB_LOG_INFO(_QBDefaultLog(), "No preboot volume in the platform root");
    for (const FSNode* volume : {FSNode::rootVolumeNode(), hasPreboot ? FSNode::prebootVolumeNode() : nullptr}) {
      if (!volume) continue;
      const uint64_t number = nonFictionalDeviceNumber(*volume);
      if (number) {
        table[slot++] = number;
        QB_LOG_DEFAULT(_QBDefaultLog(), "Found secured device number %llu for %@",
                       static_cast<unsigned long long>(number), volume);
      } else {
        QB_LOG_ERROR(_QBDefaultLog(), "Secured device number is zero for %@", volume);
      }
    }
  });
  return table;
}

}  // namespace

// Compares device numbers, not paths: an item is secured when it lies on the same device as the
// root or preboot volume. An unreadable number gives false.
bool FSNode::isSecuredSystemContent() const {
  const std::array<uint64_t, 3>& table = securedDeviceNumbers();
  const uint64_t number = nonFictionalDeviceNumber(*this);
  bool secured = false;
  for (uint64_t entry : table) {
    // The first zero marks the end of the filled slots.
    if (entry == 0) break;
    if (number != 0 && entry == number) secured = true;
  }
  QB_LOG_DEBUG(_QBDefaultLog(), "FSNode.isSecuredSystemContent=%s: device number %llu for %@", secured ? "YES" : "NO",
               static_cast<unsigned long long>(number), this);
  return secured;
}

bool FSNode::isOnEbbvaultVolume() const {
  const std::string location = resolvedLocation(*this);
  if (!location.empty() && (isBelowPlatformFolder(location, "/Volumes/com.orvane.Ebbvault.localsnapshots") ||
                            isBelowPlatformFolder(location, "/Volumes/.ebbvault")))
    return true;
  // The backup framework that tells a backup volume's type does not exist on
  // this platform; no other volume is a backup volume.
  return false;
}

// ---- Video collections ---------------------------------------------------------------------------

namespace {

// Whether a folder of that name ("BDMV" or "AVCHD", any case) holds an index.
bool hasAVCHDIndex(const FSNode& node, std::string_view text) {
  // The spellings are listed one by one because each is looked up as its own relative path; mixed
  // forms such as "Index.bdm" are not asked for. Both tables must keep four entries, which the
  // loop below relies on.
  static constexpr const char* kBDMVIndexes[] = {"index.bdm", "INDEX.BDM", "index.bdmv", "INDEX.BDMV"};
  static constexpr const char* kAVCHDIndexes[] = {"BDMV/index.bdm", "BDMV/INDEX.BDM", "BDMV/index.bdmv",
                                                  "BDMV/INDEX.BDMV"};
  // The folder's name decides where to look: a "BDMV" folder holds the index directly, an "AVCHD"
  // folder holds it one level down in "BDMV".
  const char* const* children = nullptr;
  if (equalsIgnoringCase(text, "BDMV"))
    children = kBDMVIndexes;
  else if (equalsIgnoringCase(text, "AVCHD"))
    children = kAVCHDIndexes;
  else
    return false;
  for (size_t i = 0; i < 4; ++i)
    if (node.childNodeWithRelativePathExists(kr::makeString(children[i]))) return true;
  return false;
}

}  // namespace

bool FSNode::isAVCHDCollection() const {
  return isDirectory() && derivedFact(kDerivedIsAVCHDCollection, [](const FSNode& node, bool* keep) {
           // Only the answer of the name alone is kept: the index files are
           // looked for on every ask.
           Ref<KRStringRef> name = node.nameWithError(nullptr);
           // A name that could not be read says nothing about the folder, so this false is not
           // kept.
           if (!name) return *keep = false;
           const std::string_view text = kr::utf8(name);
           // This is the one answer that is kept: a folder with neither name is refused without
           // another look at the disk.
           if (!equalsIgnoringCase(text, "BDMV") && !equalsIgnoringCase(text, "AVCHD")) return false;
           *keep = false;
           return hasAVCHDIndex(node, text);
         });
}

