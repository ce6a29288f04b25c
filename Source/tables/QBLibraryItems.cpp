// QBLibraryItems.cpp — library and login items of applications.
#include "Quaybell/tables/QBLibraryItems.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/database/QBSeedingWait.h"
#include "Quaybell/tables/QBBundleData.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "base/QBAssertions.h"
#include "base/QBBundleObjects.h"
#include "base/QBPlaces.h"
#include "base/ZKRBuf.h"
#include "database/QBDatabase.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "tables/QBBundleLookupServices.h"
#include "tables/QBBundleViabilityServices.h"
#include "tables/QBRegistrationServices.h"

#include <cmath>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

using namespace Quaybell;

// Turns the library item paths stored in a bundle's record into URLs, filtered by prefix and
// suffix, and finds a single login item by its identifier. Both entry points end in
// appendMatching, which keeps the stored paths that match and stay inside the bundle. One entry
// point serves a given bundle or, without a URL, the applications that enumeration delivers. The
// other finds an application by identifier and version, then tests its login items until one fits.
// Each opens its own context first, and the record pointers are used only while that context is
// open.
constexpr uint32_t kFindOrRegisterOptions = 0x2000000;

// A relative path without "..": what a bundle may name inside itself.
bool isContainedPath(std::string_view path) {
  // Judges the text alone and touches no file; links are left to resolvesInside. An empty path
  // passes.
  if (path.starts_with("/")) return false;
  // Compares whole components, so "a/../b" is refused but "a..b" passes. The bound is <= so that
  // the component after a final slash, which is empty, is still a valid position for find and
  // substr.
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(at, end - at) == "..") return false;
    at = end + 1;
  }
  return true;
}

// An empty result stands for a null URL as well as for a path that cannot be written into the
// buffer; resolvesInside takes it as a refusal.
std::string pathOf(KRURLRef url) {
  uint8_t buffer[4096];
  if (!url || !KRURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer)) return {};
  return std::string(reinterpret_cast<const char*>(buffer));
}

// Whether the item, links resolved as far as it exists, lies inside the
// bundle (whole components).
bool resolvesInside(KRURLRef item, KRURLRef bundle) {
  std::error_code ec;
  const std::string itemPath = pathOf(item), bundlePath = pathOf(bundle);
  if (itemPath.empty() || bundlePath.empty()) return false;
  // Links are followed in the part that exists and the rest is only normalised, so an item missing
  // on disk can still be judged. This catches a link within the bundle that leads out of it, which
  // the text check cannot see.
  std::filesystem::path inner = std::filesystem::weakly_canonical(itemPath, ec);
  if (ec) return false;
  std::filesystem::path outer = std::filesystem::weakly_canonical(bundlePath, ec);
  if (ec) return false;
  // Walking components instead of comparing string prefixes keeps "/A/Foo.appendix" from counting
  // as inside "/A/Foo.app". The bundle's own path counts as inside.
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// An empty prefix or suffix matches every path.
bool matches(std::string_view path, const ZKRBuf& prefix, const ZKRBuf& suffix) {
  if (prefix.length() && !path.starts_with(prefix.view())) return false;
  if (suffix.length()) {
    // One trailing slash is ignored for the suffix: "LoginItems/Helper.app/" has 22 characters, so
    // end is 21 and the four characters from 17 are ".app". Testing end against the suffix length
    // first keeps the unsigned subtraction from wrapping.
    const size_t end = path.ends_with("/") ? path.size() - 1 : path.size();
    if (end < suffix.length() || path.substr(end - suffix.length(), suffix.length()) != suffix.view()) return false;
  }
  return true;
}

// _QBAppendMatchingLibraryItems.
void appendMatching(_QBDatabase* db, const ZKRBuf& prefix, const ZKRBuf& suffix, KRURLRef bundleURL,
                    const QBBundleData* data, kr::Ref<KRMutableArrayRef>& items) {
  // A record without library items leaves items as it was, possibly null, so callers must handle a
  // null array.
  if (!db || !data || !bundleURL || !data->libraryItems) return;
  // Paths resolve below the bundle's folder, whatever form its URL has.
  kr::Ref<KRURLRef> bundleFolder =
      KRURLHasDirectoryPath(bundleURL) ? kr::Ref<KRURLRef>(bundleURL) : places::directoryURL(pathOf(bundleURL));
  if (!bundleFolder) return;
  VXStoreRef store = db->store();
  kr::Ref<KRURLRef> base;
  // Kept apart from base so that a failed attempt is not repeated. The base is only worked out
  // once a path has passed the filters.
  bool baseMade = false;
  _VXArrayEnumerateAllValues(store, data->libraryItems, [&](uint32_t, uint32_t string, bool* stop) {
    uint32_t length = 0;
    const char* bytes = _VXStringGetCharacters(store, string, &length);
    // Skips just this string; the enumeration goes on.
    if (!bytes) return;
    const std::string_view path(bytes, length);
    if (!matches(path, prefix, suffix) || !isContainedPath(path)) return;
    if (!baseMade) {
      baseMade = true;
      uint32_t libraryLength = 0;
      const char* library = data->libraryPath ? _VXStringGetCharacters(store, data->libraryPath, &libraryLength) : nullptr;
      // Three outcomes: a contained library path gives a folder below the bundle, no library path
      // gives the bundle folder itself, and a path such as "../X" leaves base null.
      if (library && libraryLength) {
        if (isContainedPath(std::string_view(library, libraryLength)))
          base = kr::adopt(KRURLCreateFromFileSystemRepresentationRelativeToBase(
              nullptr, reinterpret_cast<const uint8_t*>(library), libraryLength, true, bundleFolder.get()));
      } else {
        base = bundleFolder;
      }
    }
    // Without a base no later item could resolve either, so the whole enumeration ends.
    if (!base) {
      *stop = true;
      return;
    }
    kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentationRelativeToBase(
        nullptr, reinterpret_cast<const uint8_t*>(bytes), length, path.ends_with("/"), base.get()));
    // Checked against the bundle, not against base, since the library folder may itself be a link
    // that leads elsewhere.
    if (!url || !resolvesInside(url.get(), bundleURL)) return;
    // Made on the first accepted item and then shared: the enumeration over applications passes
    // the same array for each bundle, so results accumulate.
    if (!items) {
      items = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
      if (!items) raiseAssertionFailure(__PRETTY_FUNCTION__, "QBExternalPriv", "Failed to create KRArray for item URLs.");
    }
    KRArrayAppendValue(items.get(), url.get());
  });
}

bool load(ZKRBuf& buffer, KRStringRef text) {
  // A null or non-string argument leaves the buffer as constructed and still succeeds, so a
  // missing filter does not end the request. False means that a real string could not be loaded.
  if (!text || KRGetTypeID(text) != KRStringGetTypeID()) return true;
  return ZKRBufInitWithKRStringRange(&buffer, text, 0, KRStringGetLength(text), false);
}

// The slash is part of the test: "LoginItems/Helper" waits, a bare "LoginItems" does not.
bool waitsForSeeding(const ZKRBuf& prefix) {
  const std::string_view p = prefix.view();
  return p.starts_with("LoginItems/") || p.starts_with("HovendAgents/") || p.starts_with("Hovendaemons/");
}

kr::Ref<const RZError> error(OSStatus status, const char* function) {
  return makeRZError(RZOSStatusErrorDomain, status, function, __LINE__);
}

// _QBCopyLoginItemsInBundleWithIdentifierAndVersion.
kr::Ref<KRMutableArrayRef> loginItems(QBContext* context, KRStringRef identifier, KRStringRef versionText,
                                      kr::Ref<const RZError>* outError) {
  constexpr const char* kFunction = "_QBCopyLoginItemsInBundleWithIdentifierAndVersion";
  const QBVersionNumber version = versionText ? _QBGetVersionFromString(versionText) : QBVersionNumber{};
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  const OSStatus found = bundleLookupServices()._QBBundleFindWithInfo(context, 0, identifier, false,
                                                                      kQBBundleClassApplication, 0, version, &unit, &data);
  if (found != 0) {
    *outError = error(found, kFunction);
    return nullptr;
  }
  _QBDatabase* db = context->db.get();
  const BundleViabilityServices& viability = bundleViabilityServices();
  if (!unit || !data || viability._QBBundleDataIsInUnsupportedLocation(db, data) ||
      viability._QBBundleDataGetUnsupportedFormatFlag(db, data)) {
    *outError = error(kQBApplicationNotFoundErr, kFunction);
    return nullptr;
  }
  kr::Ref<FSNode> node;
  if (const OSStatus status = bundleLookupServices()._QBBundleCopyNode(db, unit, 0, false, &node); status != 0 || !node) {
    *outError = error(status ? status : kQBApplicationNotFoundErr, kFunction);
    return nullptr;
  }
  ZKRBuf prefix, suffix;
  if (!ZKRBufInitWithBytes(&prefix, "LoginItems/", 11, false) || !ZKRBufInitWithBytes(&suffix, ".app", 4, false)) {
    *outError = error(kQBOutOfMemoryErr, kFunction);
    return nullptr;
  }
  kr::Ref<KRMutableArrayRef> items;
  appendMatching(db, prefix, suffix, node->URL(), data, items);
  if (!items || KRArrayGetCount(items.get()) == 0) {
    *outError = error(kQBApplicationNotFoundErr, kFunction);
    return nullptr;
  }
  return items;
}

// Whether the login item at the URL has the identifier.
bool hasIdentifier(QBContext* context, KRURLRef url, VXStringID identifierString, KRStringRef identifier) {
  // With a string ID the database is asked first. If the item has a record, that answer is final,
  // even when it is no; only an item without one falls through to reading the bundle itself.
  if (identifierString) {
    FSNode* made = nullptr;
    if (FSNodeCreateWithURL(url, 0, &made) == 0 && made) {
      kr::Ref<FSNode> node = kr::adopt(made);
      QBBundleID unit = 0;
      const QBBundleData* data = nullptr;
      if (bundleLookupServices()._QBBundleFindWithNode(context, node.get(), &unit, &data) == 0 && unit && data)
        return data->identifier == identifierString;
    }
  }
  const BundleObjects& bundles = bundleObjects();
  if (!bundles.createUnique || !bundles.identifier) return false;
  KRTypeRef bundle = bundles.createUnique(nullptr, url);
  if (!bundle) return false;
  KRStringRef bundleIdentifier = bundles.identifier(bundle);
  // The comparison ends before the bundle is released, because the identifier was obtained from
  // it.
  const bool same = bundleIdentifier &&
                    KRStringCompare(bundleIdentifier, identifier, kKRCompareCaseInsensitive) == kKRCompareEqualTo;
  KRRelease(bundle);
  return same;
}

}  // namespace

KRArrayRef _QBCopyLibraryItemURLs(KRURLRef bundleURL, KRStringRef prefixText, KRStringRef suffixText) {
  Database::Context scoped;
  QBContext* context = scoped;
  if (!context || !context->db) return nullptr;
  ZKRBuf prefix, suffix;
  if (!load(prefix, prefixText) || !load(suffix, suffixText)) return nullptr;
  // Has to come before the lookups below, so that they do not read records ahead of the wait.
  if (waitsForSeeding(prefix)) blockWhileSeedingDatabase(NAN);
  kr::Ref<KRMutableArrayRef> items;
  if (bundleURL) {
    FSNode* made = nullptr;
    if (FSNodeCreateWithURL(bundleURL, kFSNodeFlagResolve, &made) != 0 || !made) return nullptr;
    kr::Ref<FSNode> node = kr::adopt(made);
    QBBundleID unit = 0;
    const QBBundleData* data = nullptr;
    if (registrationServices()._QBFindOrRegisterBundleNode(context, node.get(), 0, kFindOrRegisterOptions, nullptr,
                                                           &unit, &data) != 0)
      return nullptr;
    // Passes the caller's URL, not the resolved node's, so the answers lie below the path the
    // caller gave. resolvesInside canonicalises both sides, so a linked bundle path still compares
    // correctly.
    appendMatching(context->db.get(), prefix, suffix, bundleURL, data, items);
  } else {
    _QBDatabase* db = context->db.get();
    (void)bundleViabilityServices()._QBEnumerateViableBundlesOfClass(
        context, kQBBundleClassApplication, [&](QBBundleID unit, const QBBundleData* data, bool*) {
          // These returns skip one application without stopping the enumeration. The
          // launch-disabled test applies only here, not to a bundle named by URL.
          if (!data || !data->libraryItems || (data->_bundleFlags & kQBBundleFlagLaunchDisabled)) return;
          kr::Ref<FSNode> node;
          if (bundleLookupServices()._QBBundleCopyNode(db, unit, 0, false, &node) != 0 || !node) return;
          appendMatching(db, prefix, suffix, node->URL(), data, items);
        });
  }
  // The caller owns the immutable copy. No match gives null, not an empty array.
  return items ? KRArrayCreateCopy(nullptr, items.get()) : nullptr;
}

KRURLRef _QBCopyLoginItemURLWithBundleIdentifiers(KRStringRef applicationIdentifier, KRStringRef version,
                                                  KRStringRef loginItemIdentifier, kr::Ref<const RZError>* outError) {
  constexpr const char* kFunction = "_QBCopyLoginItemURLWithBundleIdentifiers";
  if (!applicationIdentifier || !loginItemIdentifier) {
    if (outError) *outError = RZError::errorWithDomain(RZOSStatusErrorDomain, kQBParamErr, "invalid input parameters");
    return nullptr;
  }
  kr::Ref<const RZError> failure;
  kr::Ref<KRURLRef> answer;
  QBContext context;
  if (const OSStatus status = _QBContextInit(&context); status != 0) {
    failure = error(status, kFunction);
  } else {
    kr::Ref<KRMutableArrayRef> items = loginItems(&context, applicationIdentifier, version, &failure);
    // Looked up once, ahead of the loop, since the same ID serves every item.
    const VXStringID identifierString = _QBDatabaseGetStringForKRString(context.db.get(), loginItemIdentifier, true);
    for (KRIndex i = 0, n = items ? KRArrayGetCount(items.get()) : 0; i < n && !answer; ++i) {
      KRURLRef url = static_cast<KRURLRef>(KRArrayGetValueAtIndex(items.get(), i));
      // The array owns url, so answer takes its own reference to outlive it.
      if (hasIdentifier(&context, url, identifierString, loginItemIdentifier)) answer = kr::Ref<KRURLRef>(url);
    }
    // When items is null, loginItems has already set the more exact failure, which must not be
    // replaced.
    if (!answer && items && !failure) failure = error(kQBApplicationNotFoundErr, kFunction);
    // Only reached after a successful init; a context that failed to initialise is not destroyed.
    _QBContextDestroy(&context);
  }
  if (!answer && outError) *outError = failure ? failure : error(kQBUnknownError, kFunction);
  return answer.leak();
}
