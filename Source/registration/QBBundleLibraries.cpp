// Bundle libraries: the library folders, which library item a node is, and
// the registration of a library's folder.
#include "registration/QBBundleLibraries.h"

#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPlaces.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/registration/QBBundleLibraries.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBContainerData.h"
#include "Quaybell/tables/QBItemInfo.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "database/QBDatabaseStore.h"
#include "filesystem/FSNode.h"
#include "filesystem/FSNodeBookmark.h"
#include "registration/QBBundleNeedsRegistration.h"
#include "registration/QBFindOrRegister.h"
#include "registration/QBGivenOrOpenedContext.h"
#include "registration/QBRegistrationDispatch.h"

// Ties a fixed set of library identifiers to their folders and to their records in the database.
// One path goes from identifier to folder, another from a file node back to its library and its
// position in that library's item list, and the third registers a library's folder as a bundle.
// All of them share one table, whose order decides which library is tried first. The user's folder
// is asked for once and kept for the life of the process.
const KRStringRef kQBSystemLibraryBundleIdentifier = KRSTR("com.orvane.system-library");
const KRStringRef kQBLocalLibraryBundleIdentifier = KRSTR("com.orvane.local-library");
const KRStringRef kQBNetworkLibraryBundleIdentifier = KRSTR("com.orvane.network-library");
const KRStringRef kQBUserLibraryBundleIdentifier = KRSTR("com.orvane.user-library");
const KRStringRef kQBOrvaneInternalLibraryBundleIdentifier = KRSTR("com.orvane.orvane-internal-library");

namespace {

using namespace Quaybell;

// One library: its identifier and its platform folder (none for the user's,
// whose folder comes from the search paths).
struct Library {
  KRStringRef identifier;
  const char* platformFolder;
};

// The table, in search order, built once.
const std::array<Library, 5>& libraries() {
  // A new library needs an entry here and the array size raised. The node lookup stops at the
  // first match, so the order matters where folders could overlap.
  static const std::array<Library, 5> table = {{
      {kQBSystemLibraryBundleIdentifier, "/System/Library"},
      {kQBLocalLibraryBundleIdentifier, "/Library"},
      {kQBNetworkLibraryBundleIdentifier, "/Network/Library"},
      {kQBUserLibraryBundleIdentifier, nullptr},
      {kQBOrvaneInternalLibraryBundleIdentifier, "/OrvaneInternal/Library"},
  }};
  return table;
}

// The user's library folder, asked once from the search paths.
const std::string& userLibraryFolder() {
  // An empty result, for no path or an entry that isn't a string, is kept as well and not asked
  // for again. Callers take it to mean that the user has no library folder.
  static const std::string folder = [] {
    kr::Ref<KRArrayRef> paths =
        kr::adopt(KRCopySearchPathsForDirectoriesInDomains(kKRLibraryDirectory, kKRUserDomainMask, true));
    KRTypeRef first = paths && KRArrayGetCount(paths.get()) ? KRArrayGetValueAtIndex(paths.get(), 0) : nullptr;
    return first && KRGetTypeID(first) == KRStringGetTypeID()
               ? std::string(kr::utf8(static_cast<KRStringRef>(first)))
               : std::string();
  }();
  return folder;
}

// The library's folder on this system (platform folders under the platform
// root); empty when there is none.
std::string folderOf(const Library& library) {
  return library.platformFolder ? kr::places::rooted(library.platformFolder) : userLibraryFolder();
}

// The subfolders of a library whose items are library items.
constexpr std::array<std::string_view, 10> kLibrarySubfolders = {
    "Lumisift",      "Taskloom",     "Widgets",  "Peekly",           "LoginItems",
    "HovendAgents", "HovendDaemons", "Contacts", "Script Libraries", "SystemExtensions"};

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  // Equal sizes are required first, so the loop can use one index for both. Bytes are compared,
  // not characters. The casts inside it are needed because tolower is undefined for negative char
  // values.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Whether the rest of a path below a library folder lies in one of the
// library subfolders.
bool inLibrarySubfolder(std::string_view rest) {
  // A slash must follow the name: Widgets/Clock is inside, while Widgets alone and
  // WidgetsOld/Clock are not. Testing the size first keeps the index of that slash within the
  // text.
  for (std::string_view subfolder : kLibrarySubfolders)
    if (rest.size() > subfolder.size() && rest[subfolder.size()] == '/' &&
        equalIgnoringCase(rest.substr(0, subfolder.size()), subfolder))
      return true;
  return false;
}

// The registered library unit of the identifier: the first unit of the
// library class bound under it in the bundle-identifier map (read without
// file access), or none.
const QBBundleData* libraryUnit(_QBDatabase* db, KRStringRef identifier) {
  const VXStringID key = _QBDatabaseGetStringForKRString(db, identifier, true);
  const QBBundleData* found = nullptr;
  // Without a key for the identifier nothing is looked up and the result is null.
  if (key)
    _QBDatabaseEnumeratingBindingMap(db, kQBBindingMapBundleID, key, [&](uint32_t unit, bool* stop) {
      const QBBundleData* data = _QBBundleGet(db, unit);
      // Other bundles can be bound under the same identifier, so units of other classes are passed
      // over.
      if (data && data->_clas == kQBBundleClassSystemLibrary) {
        found = data;
        *stop = true;
      }
    });
  return found;
}

OSStatus statusOf(const kr::Ref<const RZError>& error, OSStatus fallback) {
  return error ? _QBGetOSStatusFromRZError(error.get()) : fallback;
}
// Stores the error of a nonzero status.
void failWith(kr::Ref<const RZError>* error, OSStatus status) {
  if (error && status) *error = _QBMakeRZError(RZOSStatusErrorDomain, status, nullptr);
}

}  // namespace

kr::Ref<KRStringRef> _QBPathForBundleLibraryIdentifier(KRStringRef identifier) {
  if (!identifier) return nullptr;
  for (const Library& library : libraries()) {
    if (!KREqual(library.identifier, identifier)) continue;
    const std::string folder = folderOf(library);
    // A known library without a folder gives null, just as an unknown identifier does.
    return folder.empty() ? nullptr : kr::makeString(folder);
  }
  return nullptr;
}

kr::Ref<KRStringRef> _QBGetLibraryBundleIdentifierAndItemIndexForNode(QBContext* context, const FSNode* node,
                                                                     long* itemIndexOut) {
  // The index is set before the first return, so -1 stands for no item on each path that finds
  // none.
  if (itemIndexOut) *itemIndexOut = -1;
  if (!context || !context->db || !node) return nullptr;
  kr::Ref<KRStringRef> nodePath = node->pathWithError(nullptr);
  if (!nodePath) return nullptr;
  // This view, and the rest taken from it below, point into nodePath, which must stay alive until
  // the end.
  const std::string_view path = kr::utf8(nodePath.get());

  const Library* match = nullptr;
  std::string folder;
  for (const Library& library : libraries()) {
    folder = folderOf(library);
    // The slash test makes the match end at a component. /Library fits /Library/Widgets/A but
    // neither /LibraryOld/A nor /Library itself, which has nothing below it. Since the comparison
    // starts at the front, /System/Library/Widgets/A doesn't match /Library.
    if (!folder.empty() && folder.size() < path.size() && path[folder.size()] == '/' &&
        equalIgnoringCase(path.substr(0, folder.size()), folder)) {
      match = &library;
      break;
    }
  }
  if (!match) return nullptr;

  const QBBundleData* data = libraryUnit(context->db.get(), match->identifier);
  // The extra one skips the slash: /Library/Widgets/A leaves Widgets/A, the form in which
  // subfolders are tested and items looked up.
  const std::string_view rest = path.substr(folder.size() + 1);
  if (!inLibrarySubfolder(rest)) return nullptr;
  if (data && data->libraryItems && itemIndexOut) {
    std::string item(rest);
    // A folder is looked up with a trailing slash, so the folder Widgets/Clock is sought as
    // Widgets/Clock/ and a plain file keeps its name unchanged.
    if (node->isDirectory() && (item.empty() || item.back() != '/')) item += '/';
    VXStoreRef store = _QBDatabaseGetStore(context->db.get());
    // The text is turned into a string ID once, and the loop then compares IDs instead of
    // characters. With no ID the index stays -1.
    if (const VXStringID string = _VXGetStringForCharacters(store, item.data(), static_cast<uint32_t>(item.size()))) {
      const uint32_t count = _VXArrayGetCount(store, data->libraryItems);
      for (uint32_t i = 0; i < count; ++i) {
        if (_VXArrayGetValueAtIndex(store, data->libraryItems, i) != string) continue;
        *itemIndexOut = static_cast<long>(i);
        break;
      }
    }
  }
  // The identifier comes back even if the library isn't registered or doesn't list the item; only
  // the index tells those cases apart.
  return kr::Ref<KRStringRef>(match->identifier);
}

Boolean _QBRegisterLibrary(QBContext* context, KRStringRef identifier, uint32_t options,
                           kr::Ref<const RZError>* error) {
  kr::Ref<KRStringRef> path = _QBPathForBundleLibraryIdentifier(identifier);
  if (!path) {
    failWith(error, kQBFileNotFoundErr);
    return false;
  }
  kr::Ref<FSNode> node = FSNode::nodeWithPath(path.get(), 8, error);
  if (!node) return false;

  // A registered library is registered again only when it needs it.
  auto lookUp = [&](QBBundleID* unit, bool* registerIt) -> OSStatus {
    const QBBundleData* data = nullptr;
    const OSStatus status = _QBBundleFindWithNode(context, node.get(), unit, &data);
    if (status == kQBStoreMissingErr) {
      *unit = 0;
      *registerIt = true;
      return 0;
    }
    if (status) return status;
    *registerIt = _QBBundleNeedsRegistration(context, node.get(), options, *unit, data);
    return 0;
  };
  QBBundleID unit = 0;
  bool registerIt = false;
  if (OSStatus status = lookUp(&unit, &registerIt)) {
    failWith(error, status);
    return false;
  }
  if (!registerIt) return false;

  QBContainerID container = 0;
  kr::Ref<FSNode> containerNode;
  if (!_QBContainerFindOrRegisterWithNode(context, node.get(), options, &container, nullptr, &containerNode, error))
    return false;
  if (!unit) {
    if (OSStatus status = lookUp(&unit, &registerIt)) {
      failWith(error, status);
      return false;
    }
    if (!registerIt) return false;
  }

  kr::Ref<QBRegistrationInfo> request = QBRegistrationInfo::initRequest(
      kQBRegistrationActionRegisterSystemLibrary, kQBBundleClassSystemLibrary, container, unit);
  request->options = options;
  QBItemInfoFlags itemFlags = 0;
  double modified = 0;
  uint64_t inode = 0;
  if (!_QBGetItemInfoFlagsForNode(context, node.get(), &itemFlags, error) ||
      !node->getContentModificationDate(&modified, error) || !node->getInodeNumber(&inode, error))
    return false;
  request->itemFlags = itemFlags;
  request->contentModDate = modified;
  request->inoBundle = inode;
  kr::Ref<KRDataRef> bookmark = FSNodeBookmarks::bookmarkDataRelativeToNode(*node, containerNode.get(), error);
  if (!bookmark) return false;

  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, path.get(), kKRURLPOSIXPathStyle, true));
  const void* keys[] = {KRSTR("KRBundleIdentifier")};
  const void* values[] = {identifier};
  kr::Ref<KRDictionaryRef> install = kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  uint32_t registered = 0;
  if (OSStatus status = _QBDispatchRegistration(context, request.get(), bookmark.get(), url.get(), install.get(),
                                                &registered, nullptr, nullptr)) {
    failWith(error, status);
    return false;
  }
  request->bundleUnit = registered;
  return true;
}

OSStatus _QBRegisterLibraryBundle(KRStringRef libraryIdentifier, uint32_t options) {
  // With no context to pass on, one is opened here and lasts until the function returns.
  Registration::GivenOrOpenedContext context(nullptr);
  if (OSStatus status = context.status()) return status;
  kr::Ref<const RZError> error;
  if (_QBRegisterLibrary(context.get(), libraryIdentifier, options, &error)) return 0;
  // The fallback of 0 turns false without an error, a library that needed no registration, into
  // success.
  return statusOf(error, 0);
}
