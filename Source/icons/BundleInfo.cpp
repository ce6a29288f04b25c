// The bundle facts of a URL, read from the database: the bundle unit found
// (or registered) for the URL's node, or the bundle class of a bundle kind
// that the bundle table keeps out.
#include <cstring>

#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/icons/Binding.h"
#include "Quaybell/registration/QBFindOrRegister.h"
#include "Quaybell/registration/QBUnregisteredPersonality.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "Quaybell/tables/QBBundleData.h"
#include "Quaybell/tables/QBBundleViability.h"
#include "VXStore/VXString.h"
#include "filesystem/FSNode.h"
#include "icons/BindingServices.h"
#include "icons/BindingSupport.h"

namespace Quaybell::Icons {

namespace {

constexpr uint32_t kFindBundleOptions = 0x2000000;
constexpr uint8_t kIconFlagRelativePath = 0x1;
constexpr uint8_t kIconFlagAssetCatalog = 0x4;

// Fills the facts from a bundle record while its context is still open. If one of the arguments is
// null, the info keeps its defaults.
void initialize(BundleInfo* info, QBContext* context, const QBBundleData* data) {
  if (!info || !context || !data) return;
  _QBDatabase* db = context->db.get();
  info->registered = true;
  info->bundleIdentifier = storeString(db, data->base.exactIdentifier);
  if (data->iconFileNames) {
    KRArrayRef names = _QBDatabaseGetStringArray(db, data->iconFileNames);
    // The Ref takes its own reference to the name, which keeps it alive after the array is
    // released below.
    if (names && KRArrayGetCount(names) > 0)
      info->firstIconFileName = kr::Ref<KRStringRef>(static_cast<KRStringRef>(KRArrayGetValueAtIndex(names, 0)));
    if (names) KRRelease(names);
  }
  info->iconFlags = static_cast<uint8_t>(data->_iconFlags);
  info->relativeIconPath = (info->iconFlags & kIconFlagRelativePath) != 0;
  info->version = data->base.version;
  info->bundleFlags = data->_bundleFlags;
  // The unsupported-format flag is worked out at this moment and added to the stored flags.
  info->itemFlags = data->_itemFlags | _QBBundleDataGetUnsupportedFormatFlag(db, data);
  info->bundleClass = data->_clas;
  info->modTime = static_cast<uint32_t>(_QBBundleDataGetModTime(data));
  // The primary icon name is read just when the asset catalog bit is set. Icon flags 0x5 set both
  // relativeIconPath and this name, while 0x1 sets the path alone.
  if (info->iconFlags & kIconFlagAssetCatalog) info->primaryIconName = storeString(db, data->primaryIconName);
}

void loadFromDatabase(KRURLRef url, BundleInfo* info) {
  QBContext context;
  // Failures here are silent: without a context or a node, the info keeps its defaults and the
  // caller gets no error.
  if (_QBContextInit(&context) != 0) return;
  kr::Ref<const RZError> error;
  kr::Ref<FSNode> node = FSNode::nodeWithURL(url, 0, &error);
  if (node) {
    QBBundleID unit = 0;
    const QBBundleData* data = nullptr;
    // Success alone is not enough, as the record pointer is tested too. The record is used before
    // the context is destroyed at the end.
    if (_QBFindOrRegisterBundleNode(&context, node.get(), nullptr, kFindBundleOptions, nullptr, &unit, &data) == 0 &&
        data) {
      initialize(info, &context, data);
    } else if (_QBBundleNodeHasUnregisteredPersonality(&context, node.get(), nullptr, nullptr)) {
      // The node has no bundle record but is known as a bundle kind, so just its class is filled
      // in, judged by the extension.
      info->registered = false;
      kr::Ref<KRStringRef> extension = kr::adopt(KRURLCopyPathExtension(url));
      if (extension) {
        // Lowercasing works in place and needs a mutable copy; "Foo.APP" is looked up as "app".
        kr::Ref<KRMutableStringRef> lower = kr::adopt(KRStringCreateMutableCopy(nullptr, 0, extension));
        KRStringLowercase(lower, nullptr);
        info->bundleClass = _QBGetBundleClassForExtensionRZString(lower);
      }
    }
  }
  _QBContextDestroy(&context);
}

}  // namespace

kr::Ref<KRStringRef> storeString(_QBDatabase* db, VXStringID string) {
  // String 0 means no string. The copied text is adopted, so the caller's Ref owns it.
  return string ? kr::adopt(_VXStringCopyKRString(db->store(), string)) : nullptr;
}

BundleBinding::BundleBinding(KRURLRef url, QBContext* context, const QBBundleData* data) : url_(url) {
  // Without both context and record, the constructor sets nothing but the URL before finish()
  // runs.
  if (context && data) {
    identifier_ = storeString(context->db.get(), data->base.exactIdentifier);
    version_ = data->base.version;
    bundleClass_ = data->_clas;
    bundleFlags_ = data->_bundleFlags;
    itemFlags_ = data->_itemFlags;
    modTime_ = _QBBundleDataGetModTime(data);
  }
  // Called last on both paths, after the fields have their values.
  finish();
}

BundleInfo::BundleInfo(KRURLRef bundleURL) : url(bundleURL) {
  if (!bundleURL) return;
  const auto& services = bindingServices();
  // An installed service replaces the database completely: its result is not looked at, and false
  // does not lead to a second try through loadFromDatabase.
  if (services.loadBundleInfo)
    services.loadBundleInfo(bundleURL, this);
  else
    loadFromDatabase(bundleURL, this);
}

BundleInfo::~BundleInfo() = default;

// A URL that is not a file reference comes back as the same object, as does one whose path cannot
// be copied. The marker must stand at the very start of the path, hence the test for location 0.
kr::Ref<KRURLRef> BundleInfo::copyFilePathURL() const {
  if (!url) return nullptr;
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyPath(url));
  // A file-reference URL names its item as /.file/id=…; turn it into a path.
  if (!path || KRStringFind(path, KRSTR("/.file/id="), 0).location != 0) return url;
  uint8_t buffer[1024];
  // A path that does not fit in the 1024-byte buffer makes the conversion fail, and the answer is
  // then null rather than the file-reference URL.
  if (!KRURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer)) return nullptr;
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(
      nullptr, buffer, static_cast<KRIndex>(strlen(reinterpret_cast<char*>(buffer))), false));
}

}  // namespace Quaybell::Icons
