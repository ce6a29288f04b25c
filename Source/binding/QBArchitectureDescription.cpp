// QBArchitectureDescription.cpp — the slices' CPU types are gathered into a
// small fixed set, then matched against the preference list.
#include "binding/QBArchitectureDescription.h"

#include "binding/QBKindStringServices.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNode.h"
#include "tables/QBBundleLookupServices.h"

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/tables/QBPlist.h"

#include <algorithm>
#include <array>

namespace Quaybell::BindingEvaluation {

namespace {

// Turns the slice mask of an application's bundle into a word such as "Intel" or "Universal" and
// localizes it. The node's bundle is looked up first; a web application made from the template
// gets "Web" without its slices being read, and others go through the mask matcher, which needs no
// database. An absent description is a success with an empty output, so callers must tell it from
// a failure by the return value.
constexpr uint32_t kCPUTypeARM64 = 0x0100000C;
constexpr uint32_t kCPUTypeX86_64 = 0x01000007;

// Each type in kArchitecturePreference has a case here; a type added there without one would be
// matched and still give nullptr, hiding the types after it.
const char* describe(uint32_t cpuType) {
  switch (cpuType) {
    case kCPUTypeARM64: return "Orvane silicon";
    case kCPUTypeX86_64: return "Intel";
    case 7: return "32-Bit Intel";
    case 12: return "ARM";
    case 18:
    case 0x01000012: return "PowerPC";
    default: return nullptr;
  }
}

bool isTemplateWebApplication(_QBDatabase* db, const QBBundleData& data) {
  // The flag is tested first so that bundles without it skip loading and decoding the property
  // list.
  if (!(data._plistContentFlags & kQBPlistContentHasSubstitutedExecutable)) return false;
  kr::Ref<KRDataRef> stored = kr::adopt(_QBPlistGet(db, data.base.infoDictionary));
  kr::Ref<KRDictionaryRef> info = stored ? kr::adopt(_QBPlistDataGetDictionary(stored.get(), nullptr)) : nullptr;
  if (!info) return false;
  KRTypeRef parameters = KRDictionaryGetValue(info.get(), KRSTR("QBTemplateApplicationParameters"));
  if (!parameters || KRGetTypeID(parameters) != KRDictionaryGetTypeID()) return false;
  KRTypeRef identifier = KRDictionaryGetValue(static_cast<KRDictionaryRef>(parameters), KRSTR("KRBundleIdentifier"));
  return identifier && KRGetTypeID(identifier) == KRStringGetTypeID() &&
         KREqual(identifier, KRSTR("com.orvane.Voyara.WebApp"));
}

}  // namespace

bool architectureDescription(QBContext* given, const FSNodePropertyProviding* node, bool isApplication,
                             KRArrayRef preferredLocalizations, kr::Ref<KRStringRef>* outDescription,
                             kr::Ref<const RZError>* outError) {
  *outDescription = nullptr;
  if (!node || !isApplication) return true;
  Database::Context context(given);
  if (!static_cast<QBContext*>(context)) {
    if (outError) *outError = kr::Ref<const RZError>(context.error());
    return false;
  }
  QBBundleID unit = 0;
  const QBBundleData* data = nullptr;
  const OSStatus status = bundleLookupServices()._QBBundleFindWithNode(context, node, &unit, &data);
  // A status of kQBStoreMissingErr is an ordinary answer, but status 0 with null data is not:
  // below, it is turned into an error with that same code and returns false.
  if (status == kQBStoreMissingErr) return true;
  if (status != 0 || !data) {
    (void)_QBGetRZErrorFromOSStatusImpl(status ? status : kQBStoreMissingErr, outError,
                                        "getArchitectureDescriptionStringWithState", __LINE__);
    return false;
  }
  const char* word = isTemplateWebApplication(context.current()->db.get(), *data)
                         ? "Web"
                         : architectureDescriptionForSlices(data->base._sliceMask);
  if (!word) return true;
  kr::Ref<KRStringRef> canonical = kr::makeString(word);
  kr::Ref<KRStringRef> localized = kr::adopt(kindStringServices()._QBStringLocalizer_localizedStringForCanonicalString(
      canonical.get(), preferredLocalizations, context));
  *outDescription = localized ? localized : canonical;
  return true;
}

const char* architectureDescriptionForSlices(QBSliceMask slices) {
  // At most one entry per slice bit.
  std::array<uint32_t, 16> types{};
  size_t count = 0;
  // The cast keeps the low 32 bits, so a slice value of 0x000000020100000C is stored as
  // 0x0100000C.
  _QBEnumerateSliceMask(slices, [&](uint64_t slice, bool*) {
    if (count < types.size()) types[count++] = uint32_t(slice);
  });
  const auto end = types.begin() + count;
  const auto holds = [&](uint32_t type) { return std::find(types.begin(), end, type) != end; };
  if (holds(kCPUTypeARM64) && holds(kCPUTypeX86_64)) return "Universal";
  // The list's order decides, not the mask's: a bundle with 7 and 0x01000007 gives "Intel",
  // because 0x01000007 comes earlier in the list. An empty mask matches nothing and gives nullptr.
  for (uint32_t type : kArchitecturePreference)
    if (holds(type)) return describe(type);
  return nullptr;
}

}  // namespace Quaybell::BindingEvaluation
