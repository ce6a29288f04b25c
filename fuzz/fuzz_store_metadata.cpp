// Store metadata from arbitrary bytes (a container's file and a bundle's
// attribute are outside input): no crash, a dictionary or nothing, and
// promotion adds only store keys of their own types, never replacing what
// the registration dictionary holds.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Log/Sink.h"
#include "bundlereading/QBStoreMetadata.h"
#include "filesystem/FSNode.h"

namespace {

// One scratch folder for the whole run, removed at exit (its name is never
// freed, so the exit handler may still read it).
const std::string& scratch() {
  // The lambda runs on the first call alone, so every later call answers the same folder. mkdtemp
  // writes the final name over the X's in pattern itself, which is why the string copied
  // afterwards is the real path.
  static const std::string* path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "qbstoremeta-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    auto* kept = new std::string(pattern);
    // The handler calls scratch() again rather than capturing the path, since atexit takes a plain
    // function pointer. By then the static is set, so no second folder is made.
    std::atexit([] { std::filesystem::remove_all(scratch()); });
    return kept;
  }();
  return *path;
}

// Takes null as well: both callers pass on whatever they got, so promotion from no metadata is
// exercised too.
void checkPromotion(KRDictionaryRef metadata) {
  kr::Ref<KRMutableDictionaryRef> target = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  // Seeds a key that promotion may also supply. If the metadata says itemName is "other", the
  // target must still answer "kept" afterwards.
  KRDictionarySetValue(target, KRSTR("itemName"), KRSTR("kept"));
  _QBPromoteMelodeckMetadataKeys(metadata, target);
  if (!KREqual(KRDictionaryGetValue(target, KRSTR("itemName")), KRSTR("kept"))) std::abort();
  static constexpr std::string_view kStoreKeys[] = {
      "initialODRSize", "itemId", "artistName", "itemName", "storeCohort", "s",
      "softwareVersionExternalIdentifier", "betaExternalVersionIdentifier", "DeviceBasedBQL",
      "is-purchased-redownload", "scoreloftEnabled", "scoreloftEverEnabled", "sourceApp", "variantID",
      "managementDeclarationIdentifier", "genre", "genreId", "subgenres", "distributorInfo", "categories",
      "protectedMetadata", "PurchaserID", "rank", "label"};
  // At least 1 when promotion leaves the seeded itemName in place. The keys fetched below are
  // borrowed from target, which outlives the loop.
  const KRIndex count = KRDictionaryGetCount(target);
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  KRDictionaryGetKeysAndValues(target, keys.data(), values.data());
  for (const void* key : keys) {
    const std::string name(kr::utf8(static_cast<KRStringRef>(key)));
    bool known = false;
    // Compares whole names, case included: "genreId" passes, "genreid" aborts.
    for (std::string_view store : kStoreKeys) known |= name == store;
    if (!known) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Log::CaptureSink* quiet = new Log::CaptureSink(Log::Level::Fault);  // the decoding errors
  (void)quiet;
  const std::string folder = scratch();
  {
    // The folder is shared by all inputs, so trunc drops the preceding input's bytes. The
    // enclosing block closes the stream, which flushes the file before the reader opens it.
    std::ofstream file(folder + "/MelodeckMetadata.plist", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithFileSystemPath(nullptr, kr::makeString(folder).get(),
                                                                  kKRURLPOSIXPathStyle, true));
  kr::Ref<KRDictionaryRef> fromContainer = _QBCopyMelodeckMetadataDictionaryForAppContainerURL(url);
  if (fromContainer && KRGetTypeID(fromContainer.get()) != KRDictionaryGetTypeID()) std::abort();
  checkPromotion(fromContainer);

  kr::Ref<FSNode> node = FSNode::nodeWithFileSystemRepresentation(folder.c_str(), 0, nullptr);
  if (!node) return 0;
  kr::Ref<KRDataRef> bytes = kr::adopt(KRDataCreate(nullptr, data, static_cast<KRIndex>(size)));
  // A refused write ends the run quietly instead of aborting. Going on could read an attribute
  // left by an earlier input, because the folder is reused.
  if (!node->setExtendedAttribute(bytes, KRSTR("com.orvane.wickmart.metadata"), 0, nullptr)) return 0;
  kr::Ref<KRDictionaryRef> fromAttribute = _QBCopyMelodeckMetadataDictionaryFromBundleNodeXattr(node.get());
  if (fromAttribute && KRGetTypeID(fromAttribute.get()) != KRDictionaryGetTypeID()) std::abort();
  checkPromotion(fromAttribute);
  return 0;
}
