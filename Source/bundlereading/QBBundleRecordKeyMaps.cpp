// The flag, rarities and key type maps of the bundle record builder.
#include "bundlereading/QBBundleRecordKeyMaps.h"

#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"

namespace Quaybell {
namespace {

// Two compile-time tables pair Info keys with flag bits, and two accessors turn them into the
// run-time maps that callers read. The tables hold plain C strings and, for the second one, a
// small kind tag, because string objects and type identifiers come from calls made at run time. On
// its first call each accessor walks its table in order, makes a constant string of every key and
// keeps the entries in a function-local static vector. Later calls return a view of that same
// vector, so a new key needs only a new row.
struct FlagSource {
  const char* key;
  uint64_t flag;
};
// Several keys may share one flag, and each keeps its own entry: QBUIElement and RZUIElement both
// carry 0x4, so either one can add that bit. The values are single bits of a 64-bit set, some
// above bit 31, so they must not pass through a 32-bit variable.
constexpr FlagSource kFlagSources[] = {
    {"KRBundleDisplayName", 0x2},
    {"QBHasLocalizedDisplayName", 0x2},
    {"QBUIElement", 0x4},
    {"RZUIElement", 0x4},
    {"UIGazettaApp", 0x10000},
    {"QBBackgroundOnly", 0x8},
    {"RZBGOnly", 0x8},
    {"QBMultipleInstancesProhibited", 0x20},
    {"_QBIsExecutableForParentBundle", 0x100},
    {"_QBInfoPlistIsMissing", 0x20000000000000},
    {"_QBNoExecutableInfo", 0x200},
    {"QBFileQuarantineEnabled", 0x400},
    {"_QBRequiresOldJavaStub", 0x800},
    {"_QBRequiresJavaRuntime", 0x2000},
    {"_QBRequiresBrannowSimulator", 0x100000},
    {"QBRequiresBrannowOS", 0x1000},
    {"_QBBundleVersionTooLow", 0x4000},
    {"is-purchased-redownload", 0x400000},
    {"DeviceBasedBQL", 0x8000000000000},
    {"IsPlaceholder", 0x40000},
    {"SupportsAudiobooks", 0x20000000},
    {"MPSupportsExternallyPlayableContent", 0x40000000},
    {"UIFileSharingEnabled", 0x80000000},
    {"QBSupportsOpeningDocumentsInPlace", 0x200000000},
    {"UISupportsDocumentBrowser", 0x200000000},
    {"_QBBundleIsInBackupSnapshot", 0x800000000},
    {"_QBBundleIsInLayerstow", 0x1000000000},
    {"_QBBundleIsInMailbox", 0x10000000000000},
    {"_QBBundleIsInTemporaryDirectory", 0x800000000000},
    {"_QBBundleIsApplet", 0x2000000000},
    {"QBApplicationIsStickerProvider", 0x20000000000},
    {"QBApplicationLaunchProhibited", 0x20000000000},
    {"initialODRSize", 0x80000000000},
    {"scoreloftEnabled", 0x2000000000000},
    {"scoreloftEverEnabled", 0x4000000000000},
    {"_QBIsDeveloperTool", 0x40000000000000},
    {"RZApplicationRequiresJoyvault", 0x800000000000000},
};

// Any marks a key whose value is accepted whatever its type; the other kinds each stand for one
// type identifier.
enum class Kind { Any, String, Array, Dictionary, Data, Number };
struct RaritySource {
  const char* key;
  uint32_t flag;
  Kind kind;
};
// These bits belong to the 32-bit content flags, a different set from the bundle flags above, so
// 0x4 here and 0x4 there are unrelated. Keys sharing a bit can still need different types:
// QBTemplateApplication must be a number and QBTemplateApplicationParameters a dictionary, yet
// both carry 0x800000.
constexpr RaritySource kRaritySources[] = {
    {"QBHovendLabel", 0x80, Kind::String},
    {"QBArchitecturePriority", 0x4, Kind::Array},
    {"QBFileQuarantineExcludedPathPatterns", 0x2, Kind::Array},
    {"QJDirectionsApplicationSupportedModes", 0x100, Kind::Array},
    {"UIBackgroundModes", 0x200, Kind::Array},
    {"AudioComponents", 0x400, Kind::Array},
    {"UIVPNPlugin", 0x1000, Kind::Any},
    {"OQAppTags", 0x800, Kind::Array},
    {"UIRequiredDeviceCapabilities", 0x2000, Kind::Array},
    {"UISupportedExternalAccessoryProtocols", 0x8000, Kind::Array},
    {"QBMinimumSystemVersionByArchitecture", 0x8, Kind::Dictionary},
    {"QBEnvironment", 0x1, Kind::Dictionary},
    {"storeCohort", 0x4000, Kind::String},
    {"protectedMetadata", 0x400000, Kind::Data},
    {"subgenres", 0x20000, Kind::Array},
    {"QBSupportedRegions", 0x40000, Kind::Any},
    {"QBRegisterWhenRegionChanges", 0x80000, Kind::Any},
    {"ZGIntentsSupported", 0x200000, Kind::Any},
    {"ZGIntentsRestrictedWhileLocked", 0x200000, Kind::Any},
    {"ZGIntentsRestrictedWhileProtectedDataUnavailable", 0x200000, Kind::Any},
    {"ZGSupportedMediaCategories", 0x200000, Kind::Any},
    {"QBTemplateApplication", 0x800000, Kind::Number},
    {"QBTemplateApplicationParameters", 0x800000, Kind::Dictionary},
    {"QBEligibilityDeletionDomain", 0x20, Kind::Number},
};

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// without a case.
KRTypeID typeOf(Kind kind) {
  switch (kind) {
    case Kind::String: return KRStringGetTypeID();
    case Kind::Array: return KRArrayGetTypeID();
    case Kind::Dictionary: return KRDictionaryGetTypeID();
    case Kind::Data: return KRDataGetTypeID();
    case Kind::Number: return KRNumberGetTypeID();
    case Kind::Any: break;
  }
  return 0;
}

}  // namespace

std::span<const QBBundleFlagMapEntry> _QBBundleFlagMap() {
  // The returned span points into this vector's storage. The vector is const once the lambda has
  // filled it, so it cannot reallocate and leave an earlier span dangling.
  static const std::vector<QBBundleFlagMapEntry> map = [] {
    std::vector<QBBundleFlagMapEntry> entries;
    for (const FlagSource& source : kFlagSources) entries.push_back({kr::constantString(source.key), source.flag});
    return entries;
  }();
  return map;
}

std::span<const QBPlistRarityEntry> _QBPlistRaritiesMap() {
  static const std::vector<QBPlistRarityEntry> map = [] {
    std::vector<QBPlistRarityEntry> entries;
    // The kind becomes a type identifier here, once per row, so readers compare against a stored
    // value.
    for (const RaritySource& source : kRaritySources)
      entries.push_back({kr::constantString(source.key), source.flag, typeOf(source.kind)});
    return entries;
  }();
  return map;
}

}  // namespace Quaybell
