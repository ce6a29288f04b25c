// Rows of the install machinery's database made from the input, read back as
// item dictionaries, collapsed per application and planned by the
// synchronisation; the plans then decide, on a scratch database, which
// containerized applications the synchronisation would remove and what an
// unregistration by identifier takes away.
//
// Input: a sequence of cells, each a column byte (modulo the ten item
// columns; 0xFF ends the row), a type byte (0 text, 1 integer, 2 blob, 3
// real, 4 null) and a length byte followed by that many bytes. Values are
// written as hexadecimal literals, so any byte goes in and no input is SQL.
//
// Properties: every key of an item has its key's type; the collapsed form
// is a dictionary of dictionaries; a plan's URLs lie under the platform root;
// an application's plan has one seen entry, two with a parallel placeholder;
// a unit made for every planned (identifier, placeholder) is never left to
// remove, a unit of no listed identifier always is; an unregistration reports
// one of the five kinds and removes nothing it did not report.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRSafePath.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/registration/QBAppUnregistration.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Source/tables/BundleFixtures.h"
#include "Source/tables/ScratchDatabase.h"
#include "System/InstallMachinery.h"
#include "VXStore/VXStoreTable.h"
#include "bundlereading/QBInstallDictionary.h"
#include "registration/QBInstallMachinerySync.h"

namespace {

namespace im = sys::installmachinery;
using namespace Quaybell::Registration;

// A platform root of the target's own, removed at exit.
const std::string& root() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "qbfuzz-install-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    ::setenv("QB_ROOT", pattern.c_str(), 1);
    static const std::string made = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    __QBDefaultsGetSharedInstance()->setServer(false);
    __QBDefaultsGetSharedInstance()->setHasServer(false);
    return pattern;
  }();
  return folder;
}

std::string hex(const uint8_t* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "x'";
  for (size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out + "'";
}

std::string literal(uint8_t type, const uint8_t* bytes, size_t size) {
  switch (type % 5) {
    case 0: return "CAST(" + hex(bytes, size) + " AS TEXT)";
    case 1: {
      int64_t value = 0;
      for (size_t i = 0; i < size && i < 8; ++i) value = (value << 8) | bytes[i];
      return std::to_string(value);
    }
    case 2: return hex(bytes, size);
    case 3: return std::to_string(double(size) / 3.0);
    default: return "NULL";
  }
}

void writeRows(const uint8_t* data, size_t size) {
  const std::vector<std::string> columns = im::Writer::columns();
  std::vector<std::pair<std::string, std::string>> row;
  size_t at = 0;
  const auto flush = [&] {
    if (!row.empty()) (void)im::Writer::addRaw(row);
    row.clear();
  };
  while (at < size) {
    const uint8_t column = data[at++];
    if (column == 0xFF) {
      flush();
      continue;
    }
    if (at + 2 > size) break;
    const uint8_t type = data[at];
    const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
    at += 2;
    const std::string& name = columns[column % columns.size()];
    bool repeated = false;
    for (const auto& cell : row) repeated = repeated || cell.first == name;
    if (!repeated) row.emplace_back(name, literal(type, data + at, length));
    at += length;
  }
  flush();
}

bool hasType(KRDictionaryRef item, const char* key, KRTypeID type) {
  KRTypeRef value = KRDictionaryGetValue(item, kr::constantString(key));
  return !value || KRGetTypeID(value) == type;
}

bool underRoot(KRURLRef url) {
  if (!url) return true;
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  return path && kr::paths::isInside(root(), std::string(kr::utf8(path.get())));
}

QBBundleID addUnit(tablestest::ScratchDatabase& db, const std::string& identifier, bool placeholder, int n) {
  tablestest::BundleSpec spec;
  spec.identifier = identifier;
  spec.path = "/Containers/" + std::to_string(n) + ".app";
  spec.flags = placeholder ? QBBundleFlags(kQBBundleFlagPlaceholder) : QBBundleFlags(0);
  spec.withService = false;
  spec.withStrings = false;
  spec.extensions = {};
  spec.schemes = {};
  const QBBundleID unit = tablestest::BundleFactory(db).add(spec);
  const QBAliasID alias = tablestest::BundleFactory(db).alias("/Containers/" + std::to_string(n));
  (void)_VXStoreWriteToUnit(db.store(), db.schema().bundleTable, unit, offsetof(QBBundleData, appContainerAlias),
                            sizeof alias, &alias);
  return unit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  root();
  if (im::Writer::clear() != 0) return 0;
  writeRows(data, size);

  kr::Ref<KRMutableArrayRef> items = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  (void)DeployraEnumerateAllInstalledItemDictionaries(nullptr, [&](KRDictionaryRef item, const RZError*) {
    check(item && KRGetTypeID(item) == KRDictionaryGetTypeID());
    for (const char* key : {"ApplicationType", "KRBundleIdentifier", "Path", "ParallelPlaceholderPath",
                            "PluginOwnerBundleID"})
      check(hasType(item, key, KRStringGetTypeID()));
    check(hasType(item, "IsPlaceholder", KRBooleanGetTypeID()));
    for (const char* key : {"QBInstallType", "PlaceholderFailureReason"}) check(hasType(item, key, KRNumberGetTypeID()));
    for (const char* key : {"Entitlements", "StoreMetadata"}) check(hasType(item, key, KRDictionaryGetTypeID()));
    KRArrayAppendValue(items.get(), item);
  });

  kr::Ref<KRDictionaryRef> collapsed = _QBGetCollapsedYNDictionaryForAppAndContentsDictionaries(items.get());
  check(collapsed);
  KRDictionaryApplyBlock(collapsed.get(), [](const void* key, const void* value) {
    check(KRGetTypeID(static_cast<KRTypeRef>(key)) == KRStringGetTypeID());
    check(KRGetTypeID(static_cast<KRTypeRef>(value)) == KRDictionaryGetTypeID());
    return true;
  });

  tablestest::ScratchDatabase db;
  QBContext context{kr::Ref<_QBDatabase>(db.get())};
  SeenSet seen;
  int made = 0;
  for (KRIndex i = 0; i < KRArrayGetCount(items.get()); ++i) {
    const InstalledItemPlan plan =
        planInstalledItem(static_cast<KRDictionaryRef>(KRArrayGetValueAtIndex(items.get(), i)));
    check(underRoot(plan.url.get()) && underRoot(plan.parallelURL.get()));
    if (plan.kind == InstalledItemPlan::application) check(plan.seen.size() == (plan.parallelItem ? 2u : 1u));
    if (plan.kind == InstalledItemPlan::plugin || plan.kind == InstalledItemPlan::ignored) check(plan.seen.empty());
    for (const QBEnumeratedBundleInfo& info : plan.seen) {
      seen.insert(info);
      if (!info.bundleID.empty() && made < 32) addUnit(db, info.bundleID, info.isPlaceholder, ++made);
    }
  }
  const QBBundleID stranger = addUnit(db, "fuzz.unlisted.identifier", false, ++made);
  bool strangerLeft = false;
  for (const QBEnumeratedBundleInfo& info : unlistedContainerizedApplications(&context, seen)) {
    check(!seen.contains(info));
    strangerLeft = strangerLeft || info.bundleID == "fuzz.unlisted.identifier";
  }
  check(strangerLeft);

  const uint32_t options = size ? data[0] & 7 : 0;
  uint32_t kind = 99;
  const OSStatus status =
      _QBUnregisterAppWithBundleIDUsingContext(KRSTR("fuzz.unlisted.identifier"), options, &context, &kind);
  check(kind == 0 || kind == 5 || kind == 8 || kind == 9 || kind == 10);
  const bool gone = _QBBundleGet(db, stranger) == nullptr;
  check(gone == (status == 0 && kind == 8));
  return 0;
}
