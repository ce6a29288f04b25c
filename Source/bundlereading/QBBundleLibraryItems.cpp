// Library items of a bundle: listing, hoisting and child applications.
#include "bundlereading/QBBundleLibraryItems.h"

#include <array>
#include <string>

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSafePath.h"
#include "Kelvane/KRURLResources.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDBExecutionContext.h"
#include "Quaybell/filesystem/QBDirectoryClass.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "base/ZKRFileHelpers.h"
#include "bundlereading/QBBundleProvider.h"
#include "bundlereading/QBDictionaryCopies.h"
#include "bundlereading/QBInfoDictionaryUtilities.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"

// Records in a registration dictionary what a library folder contains and merges the declarations
// of its items into it. _QBAddBundleLibraryInfo fills one hoisting state and runs
// _QBHoistLibraryItems over the whole folder or over each known subfolder. Every usable entry goes
// to handleEntry, which lists it, collects applications and passes the declarations of matching
// items to _QBHoistDelegateDictionaries. The state is shared by all passes, so the lists
// accumulate, and its confining folder must be set before the first pass.
KRStringRef kQBBundleLibraryPathKey() { return KRSTR("_QBBundleLibraryPath"); }
KRStringRef kQBBundleLibraryItemsKey() { return KRSTR("_QBBundleLibraryItems"); }
KRStringRef kQBBundleLibraryDelegateKey() { return KRSTR("_QBBundleLibraryDelegate"); }

namespace {

struct LibrarySubfolder {
  const char* name;
  QBBundleClass bundleClass;
};

// The class is the one an item must have for its declarations to be hoisted. Items in subfolders
// with the null class are still listed, and applications among them collected, but nothing is
// hoisted from them.
constexpr std::array<LibrarySubfolder, 10> kLibrarySubfolders{{
    {"Lumisift", kQBBundleClassQZImporter},
    {"Taskloom", kQBBundleClassTaskloomAction},
    {"Widgets", kQBBundleClassDashboardWidget},
    {"Peekly", kQBBundleClassZYGenerator},
    {"LoginItems", kQBBundleClassNull},
    {"HovendAgents", kQBBundleClassNull},
    {"HovendDaemons", kQBBundleClassNull},
    {"Contacts", kQBBundleClassNull},
    {"Script Libraries", kQBBundleClassNull},
    {"SystemExtensions", kQBBundleClassNull},
}};

// The lists an item's declarations are hoisted from, in order.
constexpr std::array<const char*, 5> kHoistedKeys{"JWExportedTypeDeclarations", "JWImportedTypeDeclarations",
                                                  "KRBundleDocumentTypes", "KRBundleURLTypes", "RZServices"};

bool isOfType(KRTypeRef value, KRTypeID type) { return value && KRGetTypeID(value) == type; }

std::string filePath(KRURLRef url) {
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  return std::string(kr::utf8(path));
}

// The array under key in the dictionary as a mutable array stored there: a
// new one when absent (or, with replaceOther, when the value is not an
// array); none when the value is not an array. The arrays of a registration
// dictionary come from deep mutable copies or from here, yet nothing tells a
// mutable array from another, so the one found is replaced by its copy.
KRMutableArrayRef mutableArrayForKey(KRMutableDictionaryRef dictionary, KRStringRef key, bool replaceOther = false) {
  KRTypeRef value = KRDictionaryGetValue(dictionary, key);
  kr::Ref<KRMutableArrayRef> array;
  if (isOfType(value, KRArrayGetTypeID()))
    array = kr::adopt(KRArrayCreateMutableCopy(nullptr, 0, static_cast<KRArrayRef>(value)));
  else if (!value || replaceOther)
    array = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  else
    return nullptr;
  // The array must be stored before returning: the local reference ends with the function, and the
  // caller's pointer is kept valid by the dictionary's.
  KRDictionarySetValue(dictionary, key, array);
  return array.get();
}

void handleEntry(QBContext* context, _QBHoistingState& state, KRURLRef entryURL) {
  kr::Ref<FSNode> node = FSNode::nodeWithURL(entryURL, 0, nullptr);
  if (!node || !context) return;
  // _QBAddBundleLibraryInfo leaves insideFolder empty when it has no provider, and entries are
  // then not confined.
  if (!state.insideFolder.empty() && !kr::paths::isInside(state.insideFolder, filePath(entryURL), false)) {
    QB_LOG_INFO(_QBRegistrationLog(), "Library item %{private}@ lies outside its bundle; skipped", entryURL);
    return;
  }
  QBBundleClass bundleClass = _QBGetBundleClassForNode(context, node.get());
  // A plain folder is dropped here and never listed, whereas a plain file without a class goes on
  // and is listed.
  if (node->isDirectory() && bundleClass == kQBBundleClassNull && !_QBNodeIsPackage(context, node.get(), nullptr))
    return;

  // Relative to the library folder, not the subfolder, so an item "Clock" in "Widgets" is listed
  // as "Widgets/Clock".
  kr::Ref<KRStringRef> relative =
      kr::adopt(ZKRURLCopyRelativeFileSystemPath(state.libraryURL, entryURL, kKRURLPOSIXPathStyle));
  if (!relative) return;
  // A directory's relative path ends in "/"; items are listed by their names.
  std::string relativeText(kr::utf8(relative));
  while (!relativeText.empty() && relativeText.back() == '/') relativeText.pop_back();
  if (relativeText.empty()) return;
  relative = kr::makeString(relativeText);
  // With replaceOther set the helper cannot return null, so its result is appended to without a
  // test.
  KRArrayAppendValue(mutableArrayForKey(state.registrationData, kQBBundleLibraryItemsKey(), true), relative);

  const bool anyClass = state.request && (state.request->options & kQBRegisterAnyClass);
  // Only the class is taken from the link's target; the listed path and the URL collected below
  // remain those of the link.
  if (bundleClass == kQBBundleClassNull && anyClass && _QBDefaults::sharedInstance()->isOrvaneInternal() &&
      node->isSymbolicLink()) {
    QB_LOG_INFO(_QBRegistrationLog(), "Symlink %@ will be hoisted into Pellmark.", entryURL);
    if (kr::Ref<FSNode> resolved = node->resolvedNodeWithFlags(0, nullptr))
      bundleClass = _QBGetBundleClassForNode(context, resolved.get());
  }

  if (bundleClass == kQBBundleClassApplication) {
    // Created with the first application, so a null array means that none was found.
    if (!state.applications) state.applications = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
    kr::Ref<KRURLRef> absolute = kr::adopt(KRURLCopyAbsoluteURL(entryURL));
    KRArrayAppendValue(state.applications, absolute ? absolute.get() : entryURL);
  }

  // Listing is already done, so this limits hoisting only: an importer placed in "Widgets" is
  // listed, but its declarations are not merged.
  if (bundleClass == kQBBundleClassNull || bundleClass != state.subfolderClass) return;
  kr::Ref<const _QBBundleProvider> provider = _QBBundleProvider::initWithURL(entryURL, true);
  if (!provider || provider->usingCachedItem()) return;
  KRBundleRef bundle = provider->krBundleRef(true, KRSTR("checking for validity"));
  if (!bundle) return;
  kr::Ref<KRMutableDictionaryRef> info = _QBCopyBundleInfoDictionary(bundle);
  if (!info) return;
  for (const char* key : kHoistedKeys)
    _QBHoistDelegateDictionaries(state.registrationData, info, kr::constantString(key), relative);
}

}  // namespace

KRArrayRef _QBGetBasicURLPropertyKeys() {
  // Built once, on the first call. The static keeps the reference, so callers must not release the
  // array.
  static KRArrayRef keys = [] {
    const void* values[] = {kKRURLNameKey, kKRURLIsDirectoryKey, kKRURLIsAliasFileKey};
    return KRArrayCreate(nullptr, values, 3, &kKRTypeArrayCallBacks);
  }();
  return keys;
}

void _QBHoistDelegateDictionaries(KRMutableDictionaryRef target, KRDictionaryRef itemInfo, KRStringRef key,
                                  KRStringRef relativePath) {
  KRTypeRef list = KRDictionaryGetValue(itemInfo, key);
  // Tested before the target is touched, so an item without this list does not leave an empty
  // array there.
  if (!isOfType(list, KRArrayGetTypeID())) return;
  KRMutableArrayRef hoisted = mutableArrayForKey(target, key);
  // A target value that is not an array is kept, and nothing is hoisted under that key.
  if (!hoisted) return;
  KRTypeRef identifier = KRDictionaryGetValue(itemInfo, KRSTR("KRBundleIdentifier"));
  // An identifier that is not a string counts as absent, and each entry then keeps whatever
  // identifier it had.
  if (!isOfType(identifier, KRStringGetTypeID())) identifier = nullptr;
  const KRIndex count = KRArrayGetCount(static_cast<KRArrayRef>(list));
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef entry = KRArrayGetValueAtIndex(static_cast<KRArrayRef>(list), i);
    if (!isOfType(entry, KRDictionaryGetTypeID())) continue;
    // The marks go into a copy, so the item's own dictionary stays unchanged.
    kr::Ref<KRMutableDictionaryRef> marked =
        kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, static_cast<KRDictionaryRef>(entry)));
    // Ties the declaration to the item it came from, by the same path under which the item is
    // listed.
    KRDictionarySetValue(marked, kQBBundleLibraryDelegateKey(), relativePath);
    if (identifier) KRDictionarySetValue(marked, KRSTR("KRBundleIdentifier"), identifier);
    KRArrayAppendValue(hoisted, marked);
  }
}

void _QBHoistLibraryItems(QBContext* context, _QBHoistingState& state) {
  kr::Ref<KRURLRef> folder = state.libraryURL;
  if (state.subfolderName) {
    folder = kr::adopt(KRURLCreateCopyAppendingPathComponent(nullptr, state.libraryURL,
                                                             kr::makeString(state.subfolderName), true));
    // A subfolder that is missing or not a directory ends the pass quietly.
    kr::Ref<FSNode> node = folder ? FSNode::nodeWithURL(folder, kFSNodeFlagCheckReachable, nullptr) : nullptr;
    if (!node || !node->isDirectory()) return;
    // Checked in addition to the entries, so a subfolder outside the bundle is not enumerated at
    // all.
    if (!state.insideFolder.empty() && !kr::paths::isInside(state.insideFolder, filePath(folder), false)) return;
  }
  // Looks at the context as passed in, before the scoped one below is made.
  const bool inDaemonWithoutContext = !context && _QBDefaults::sharedInstance()->isServer();
  Quaybell::Database::Context scoped(context);
  ZKRURLEnumerate(folder, kKRURLEnumeratorDefaultBehavior, _QBGetBasicURLPropertyKeys(),
                  [&](KRURLEnumeratorRef, KRURLRef url, KRErrorRef error, bool*) {
                    // A failed entry is skipped without setting the stop flag, so one bad entry
                    // does not end the listing.
                    if (error || !url) return;
                    // The block borrows state and url by reference, so the write has to finish
                    // before the enumerator moves on, hence the synchronous call.
                    if (inDaemonWithoutContext) {
                      // Each entry in its own write, so that the class and
                      // package tests read a consistent database.
                      QBDBExecutionContext::sharedServerInstance()->syncWrite(
                          [&](QBDBExecutionContext*, const RZError* writeError) {
                            // A write that cannot start loses this entry only; the next one tries
                            // its own.
                            if (writeError) return;
                            Quaybell::Database::Context inWrite;
                            handleEntry(inWrite, state, url);
                          });
                    } else {
                      handleEntry(scoped, state, url);
                    }
                  });
}

void _QBAddBundleLibraryInfo(QBContext* context, KRURLRef libraryURL, const _QBBundleProvider* provider,
                             const QBRegistrationInfo* request, KRMutableDictionaryRef registrationData,
                             bool addDirectoryClass, kr::Ref<KRArrayRef>* childItemsOut) {
  // Cleared first, so that every early return leaves null and not an old value.
  if (childItemsOut) *childItemsOut = nullptr;
  if (!libraryURL || !registrationData) return;
  FSNode* rawNode = nullptr;
  // An unreachable folder leaves the registration dictionary as it was.
  if (FSNodeCreateWithURL(libraryURL, kFSNodeFlagCheckReachable, &rawNode) != 0 || !rawNode) return;
  kr::Ref<FSNode> node = kr::adopt(rawNode);
  if (addDirectoryClass) {
    const int16_t directoryClass = _QBGetDirectoryClassForNode(node.get());
    // The number type must match the width of the variable, since the value is read through a
    // pointer.
    kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt16Type, &directoryClass));
    KRDictionarySetValue(registrationData, KRSTR("_QBDirectoryClass"), number);
  }

  _QBHoistingState state;
  // Built without adopt, as the caller keeps its own references to these arguments.
  state.libraryURL = kr::Ref<KRURLRef>(libraryURL);
  state.registrationData = kr::Ref<KRMutableDictionaryRef>(registrationData);
  state.request = request;
  if (provider) {
    kr::Ref<KRStringRef> relative =
        kr::adopt(ZKRURLCopyRelativeFileSystemPath(provider->bundleURL(), libraryURL, kKRURLPOSIXPathStyle));
    if (!relative) return;
    KRDictionarySetValue(registrationData, kQBBundleLibraryPathKey(), relative);
    state.insideFolder = kr::paths::resolvePath(filePath(provider->bundleURL()));
    // An empty insideFolder would switch off the confinement checks, so an unresolved bundle path
    // stops the work instead.
    if (state.insideFolder.empty()) return;
  }

  // With any class allowed, subfolderName stays unset and one pass covers the library folder
  // itself.
  if (request && (request->options & kQBRegisterAnyClass)) {
    _QBHoistLibraryItems(context, state);
  } else {
    for (const LibrarySubfolder& subfolder : kLibrarySubfolders) {
      // Name and class must be set together before each pass, because the previous subfolder's
      // values are still in the state.
      state.subfolderName = subfolder.name;
      state.subfolderClass = subfolder.bundleClass;
      _QBHoistLibraryItems(context, state);
    }
  }
  if (childItemsOut && state.applications) *childItemsOut = kr::Ref<KRArrayRef>(state.applications.get());
}
