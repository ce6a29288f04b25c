// Generic read-me applications: bundles that only wrap a localized document,
// which is opened in their place (see QBReportingCalls.h).
#include "open/QBReportingCalls.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "Kelvane/KRBundle.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZFileManager.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "filesystem/FSNode.h"

namespace {

constexpr OSStatus kNoLaunchPermission = kQBNoLaunchPermissionErr;
constexpr QBBundleClass kApplicationClass = 2;
// Clears the lowest byte, the fourth character, before the comparison: a creator of 0x47524145
// ("GRAE") becomes 0x47524100 and matches.
constexpr uint32_t kGenericReadMeCreatorMask = 0xFFFFFF00;
constexpr uint32_t kGenericReadMeCreator = 0x47524100;  // "GRA" and any fourth character

// All four conditions must hold. The bit tests on data already at hand come first, so the bundle
// class is looked up only for bundles that pass them.
bool isGenericReadMe(QBContext* context, const FSNode* node, const QBBundleData& data) {
  return (data._bundleFlags & kQBBundleFlagBackgroundOnly) != 0 &&
         (data.base.flags & kQBBundleBaseFlagOrvaneInternal) != 0 &&
         (data._hfsCreator & kGenericReadMeCreatorMask) == kGenericReadMeCreator &&
         _QBGetBundleClassForNode(context, node) == kApplicationClass;
}

KRStringRef stringValue(KRBundleRef bundle, KRStringRef key) {
  // The value is borrowed from the bundle, so the returned string must not be released or used
  // after the bundle is gone.
  KRTypeRef value = KRBundleGetValueForInfoDictionaryKey(bundle, key);
  return value && KRGetTypeID(value) == KRStringGetTypeID() ? static_cast<KRStringRef>(value) : nullptr;
}

// The URL of the file's real path (links resolved), or none.
kr::Ref<KRURLRef> resolvedURL(KRURLRef url) {
  uint8_t path[4096];
  // A path that does not fit the buffer fails here and gives no URL.
  if (!url || !KRURLGetFileSystemRepresentation(url, true, path, sizeof path)) return nullptr;
  // realpath allocates its result with malloc, hence std::free. It returns null for a path that
  // does not exist.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(reinterpret_cast<const char*>(path), nullptr), &std::free);
  if (!real) return nullptr;
  const size_t length = std::strlen(real.get());
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(real.get()),
                                                           KRIndex(length), false));
}

}  // namespace

// Returns the given node itself for anything that is not a generic read-me, including when an
// argument is missing. For a read-me it returns a node for the wrapped document or null with an
// error, never the application's own node.
kr::Ref<FSNode> _QBGetGenericReadMeNodeForBundle(QBContext* context, FSNode* node, QBBundleID bundleUnit,
                                                 const QBBundleData* bundleData, kr::Ref<const RZError>* outError) {
  if (!context || !bundleUnit || !bundleData || !node || !isGenericReadMe(context, node, *bundleData))
    return kr::Ref<FSNode>(node);
  kr::Ref<const RZError> bundleError;
  kr::Ref<KRTypeRef> bundleObject = node->copyKRBundleWithError(&bundleError);
  if (!bundleObject) {
    if (outError) *outError = std::move(bundleError);
    return nullptr;
  }
  KRBundleRef bundle = static_cast<KRBundleRef>(bundleObject.get());
  KRStringRef name = stringValue(bundle, KRSTR("KRBundleDisplayName"));
  KRStringRef suffix = stringValue(bundle, KRSTR("SHAppSuffix"));
  if (name && suffix) {
    // The display name and suffix serve as resource name and type: "Notes" with "rtf" looks for
    // Notes.rtf among the bundle's resources.
    kr::Ref<KRURLRef> resource = kr::adopt(KRBundleCopyResourceURL(bundle, name, suffix, nullptr));
    kr::Ref<KRURLRef> document = resolvedURL(resource.get());
    kr::Ref<KRURLRef> bundleURL = kr::adopt(KRBundleCopyBundleURL(bundle));
    kr::Ref<KRURLRef> directory = resolvedURL(bundleURL.get());
    RZURLRelationship relationship = RZURLRelationship::other;
    // Both paths have their links resolved before the comparison, so a link inside the bundle that
    // leads to a file elsewhere is refused. The document has to lie inside the bundle directory;
    // being the same item is not enough.
    if (document && directory &&
        RZFileManager::defaultManager()->getRelationship(&relationship, directory.get(), document.get(), nullptr) &&
        relationship == RZURLRelationship::contains) {
      if (kr::Ref<FSNode> substitute = FSNode::alloc()->initWithURL(document.get(), 0, nullptr)) return substitute;
    }
  }
  // Missing keys, a missing resource, a document outside the bundle and a node that can't be
  // created all end here with the same error.
  if (outError) _QBGetRZErrorFromOSStatus(kNoLaunchPermission, outError);
  return nullptr;
}
