/*
 * Registers bundles, then describes what the database holds for them, in two passes.
 * registerBundles first sends each path to _QBRegisterURLWithOptions and keeps the accepted ones.
 * Only then does it initialise one QBContext, which serves all lookups of the second pass. There
 * registeredUnit finds each bundle's unit through its file name, and either summary or the display
 * of the whole unit turns it into output.
 */
#include "QBToolRegister.h"
#include "QBToolText.h"

#include "Kelvane/Kelvane.h"
#include "Ostrabase/RZMutableAttributedString.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/binding/QBClaimedTypesOrSchemes.h"
#include "Quaybell/tables/QBClaimData.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "Quaybell/bundlereading/QBRegisteredUnitsDump.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "Quaybell/registration/QBRegistrationEntryPoints.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Quaybell/tables/QBBindable.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "Quaybell/tables/QBDumpWriter.h"

#include <filesystem>
#include <system_error>

namespace qbtool {

namespace {

namespace fs = std::filesystem;

// "1 type", "2 types".
std::string counted(uint32_t count, const char* noun) {
  // Only 1 takes the singular, so an empty table reads "0 types".
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// The bundle's line: "<identifier> <path>: <n> types, <n> claims, <n>
// schemes, trusted" (or "untrusted": registered launch-disabled).
std::string summary(QBContext& context, const QBBundleData& data, const fs::path& path) {
  _QBDatabase* db = context.db.get();
  // The exact identifier is preferred and the plain one stands in when the first has no string; if
  // the result is missing or empty, the line starts with "-".
  kr::Ref<KRStringRef> identifier = kr::adopt(_VXStringCopyKRString(db->store(), data.base.exactIdentifier));
  if (!identifier) identifier = kr::adopt(_VXStringCopyKRString(db->store(), data.identifier));
  kr::Ref<KRSetRef> schemes = kr::adopt(_QBGetAllClaimedTypesOrSchemesForBundleID(&context, &data, kQBRolesAll, false));
  const std::string name = identifier && KRStringGetLength(identifier.get()) ? shown(identifier.get()) : "-";
  return name + " " + shown(path.string()) + ": " +
         counted(data.types ? _VXArrayGetCount(db->store(), data.types) : 0, "type") + ", " +
         counted(data.claims ? _VXArrayGetCount(db->store(), data.claims) : 0, "claim") + ", " +
         counted(schemes ? uint32_t(KRSetGetCount(schemes.get())) : 0, "scheme") + ", " +
         ((data._bundleFlags & kQBBundleFlagLaunchDisabled) ? "untrusted" : "trusted") + "\n";
}

}  // namespace

// Only the last path component is looked up, and several units can be bound under it. The highest
// sequence number wins: of units numbered 4, 9 and 7 the second is returned. Testing `!found` lets
// the first match in even if its number is 0.
uint32_t registeredUnit(_QBDatabase* db, const fs::path& path, uint64_t inode) {
  const std::string name = path.filename().string();
  const VXStringID key = _QBDatabaseGetStringForKRString(db, kr::makeString(name).get(), true);
  uint32_t found = 0;
  uint64_t newest = 0;
  if (key)
    _QBDatabaseEnumeratingBindingMap(db, kQBBindingMapBundleName, key, [&](uint32_t unit, bool*) {
      const QBBundleData* data = _QBBundleGet(db, unit);
      if (data && (!inode || data->_inoBundle == inode) && (!found || data->sequenceNumber > newest)) {
        found = unit;
        newest = data->sequenceNumber;
      }
    });
  return found;
}

int registerBundles(const std::vector<std::string>& paths, std::string& out, std::string& err, bool trusted,
                    bool whole) {
  int result = 0;
  // Records the failure without leaving the loop, so one bad bundle does not stop the rest.
  const auto fail = [&](const std::string& path, const std::string& why) {
    err += "cannot register " + shown(path) + ": " + why + "\n";
    result = 1;
  };
  std::vector<std::pair<std::string, fs::path>> registered;
  for (const std::string& path : paths) {
    std::error_code error;
    // weakly_canonical also accepts a path whose last parts do not exist, hence the separate
    // existence test below.
    const fs::path absolute = fs::weakly_canonical(fs::absolute(path, error), error);
    if (error || !fs::exists(absolute, error)) {
      fail(path, "no such file or folder");
      continue;
    }
    const std::string text = absolute.string();
    kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const uint8_t*>(text.data()), KRIndex(text.size()), fs::is_directory(absolute)));
    // A URL that could not be created is treated as a parameter error, so both failures share one
    // branch.
    if (const OSStatus status = url ? _QBRegisterURLWithOptions(url.get(), trusted ? uint32_t(kQBRegisterTrusted) : 0u) : kQBParamErr) {
      fail(path, Quaybell::statusInWords(status));
      continue;
    }
    // Keeps the path as typed for error messages beside the resolved one used for the lookup and
    // the output.
    registered.emplace_back(path, absolute);
  }
  // When nothing was registered the database is not opened at all.
  if (registered.empty()) return result;

  QBContext context;
  kr::Ref<const RZError> error;
  if (!_QBContextInitReturningError(&context, &error) || !context.db) {
    err += "cannot open the database\n";
    return 1;
  }
  for (const auto& [path, absolute] : registered) {
    const uint32_t unit = registeredUnit(context.db.get(), absolute);
    const QBBundleData* data = unit ? _QBBundleGet(context.db.get(), unit) : nullptr;
    if (!data) {
      fail(path, "registered, but the database holds no unit for it");
      continue;
    }
    if (!whole) {
      out += summary(context, *data, absolute);
      continue;
    }
    kr::Ref<RZMutableAttributedString> text = RZMutableAttributedString::create();
    Quaybell::DumpWriter writer(context.db.get(), text.get());
    writer.separator('=', kr::makeString(absolute.filename().string()).get());
    if (!_QBBundleDisplayWithRegisteredUnits(&context, unit, writer)) {
      fail(path, "registered, but the database holds no unit for it");
      continue;
    }
    // The dump has lines of its own, so its newlines must survive; shown() would escape them into
    // one line.
    out += shownLines(text->utf8());
  }
  // `data` and the writer depend on context.db, so the context is destroyed only after the last
  // bundle.
  _QBContextDestroy(&context);
  return result;
}

}  // namespace qbtool
