// The header section of a database dump: store validation, the reference
// checks between the main tables, the daemon's seeding status, the header's
// fields, where the file is and what built it.
#include <cstring>

#include "Kelvane/KRBundle.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRUUID.h"
#include "Quaybell/base/QBFrameworkObjects.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/database/QBDReadServiceClient.h"
#include "Quaybell/database/QBDatabase.h"
#include "VXStore/VXStore.h"
#include "VXStore/VXStoreStatistics.h"
#include "VXStore/VXStoreTable.h"
#include "database/QBDatabaseVisualization.h"
#include "filesystem/FSNode.h"

namespace {

// Seconds from 1970 to 2001.
constexpr double kSecondsFrom1970To2001 = 978307200.0;

// Session status bits of the daemon.
constexpr uint32_t kStatusSeeding = 0x80;
constexpr uint32_t kStatusSeeded = 0x100;
constexpr uint32_t kStatusSeedingIncomplete = 0x200;

// A reference field of a unit: read only when the unit holds it.
bool field32(const void* bytes, uint32_t length, uint32_t offset, uint32_t* out) {
  // A field at offset 16 needs a unit of at least 20 bytes. The sum cannot overflow with the small
  // offsets used in kChecks.
  if (!bytes || length < offset + 4) return false;
  // Copied bytewise because a unit's bytes need not be aligned for a 32-bit read.
  std::memcpy(out, static_cast<const uint8_t*>(bytes) + offset, 4);
  return true;
}

// One rule: the 32 bits at `offset` in each unit of `table` must be the ID of a unit in `target`.
// Tables are named by pointers to QBSchema members, so the rules can be constant while the table
// IDs come from the database being checked.
struct ReferenceCheck {
  VXStoreTableID QBSchema::*table;
  uint32_t offset;
  VXStoreTableID QBSchema::*target;
  // Set where a reference of 0 means that there is none, as for a container's alias. Where it is
  // false, 0 is looked up like any other ID.
  bool skipZero;
  // Takes two unsigned long values, the unit's ID and then the bad reference. Null marks the
  // unused second slot of a group.
  const char* message;
};

// In the order the checks run: containers, bundles (alias before
// container), claims, services.
const ReferenceCheck kChecks[][2] = {
    {{&QBSchema::containerTable, 16, &QBSchema::aliasTable, true,
      "*** Container V%08lu has invalid alias reference A%08lu"},
     {}},
    {{&QBSchema::bundleTable, 0, &QBSchema::aliasTable, false, "*** Bundle B%08lu has invalid alias reference A%08lu"},
     {&QBSchema::bundleTable, 4, &QBSchema::containerTable, false,
      "*** Bundle B%08lu has invalid container reference V%08lu"}},
    {{&QBSchema::claimTable, 16, &QBSchema::bundleTable, false, "*** Claim C%08lu has invalid bundle reference B%08lu"},
     {}},
    {{&QBSchema::serviceTable, 0, &QBSchema::bundleTable, false,
      "*** Service %08lu has invalid bundle reference B%08lu"},
     {}},
};

// Walks each group's table once and applies the group's rules to every unit, so a bundle's alias
// and container errors come out together. For example, if claim 7 holds 12 at offset 16 and there
// is no bundle 12, the line reads "*** Claim C00000007 has invalid bundle reference B00000012".
void checkReferences(VXStore2::AttributedStringWriter& writer, _QBDatabase* db) {
  VXStoreRef store = _QBDatabaseGetStore(db);
  const QBSchema* schema = db->schema();
  for (const auto& group : kChecks) {
    // The first rule names the table for the whole group, so both rules of a group must share it.
    const VXStoreTableID table = schema->*(group[0].table);
    if (!table) continue;
    _VXStoreEnumerateUnits(store, table, [&](VXStoreUnitID unit, const void* bytes, uint32_t length, bool*) {
      for (const ReferenceCheck& check : group) {
        if (!check.message) continue;
        uint32_t reference = 0;
        // A unit too short to hold the field is passed over without an error line.
        if (!field32(bytes, length, check.offset, &reference)) continue;
        if (check.skipZero && reference == 0) continue;
        const VXStoreTableID target = schema->*(check.target);
        // Only the existence of the target unit matters here; its contents are not read.
        if (VXStoreGetUnit(store, target, reference, nullptr)) continue;
        writer.withWarningColors([&] {
          writer.format(KRSTR("ERROR"), kr::constantString(check.message), static_cast<unsigned long>(unit),
                        static_cast<unsigned long>(reference));
        });
      }
    });
  }
}

void notFound(VXStore2::AttributedStringWriter& writer, KRStringRef title) {
  writer.withWarningColors([&] { writer.string(title, KRSTR("NOT FOUND!")); });
}

// strnlen stops at the end of the field, so a name that fills it without a terminating zero is
// still read within bounds.
std::string textOf(const char* chars, size_t size) { return std::string(chars, strnlen(chars, size)); }

// "DB Bundle": the bundle's location and version, when there is a bundle.
void writeBundle(VXStore2::AttributedStringWriter& writer, KRStringRef title, KRTypeRef bundleObject) {
  if (!bundleObject || KRGetTypeID(bundleObject) != KRBundleGetTypeID()) return;
  auto bundle = static_cast<KRBundleRef>(bundleObject);
  kr::Ref<KRURLRef> url = kr::adopt(KRBundleCopyBundleURL(bundle));
  if (!url) return;
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url.get(), kKRURLPOSIXPathStyle));
  kr::Ref<RZMutableAttributedString> link = writer.link(url.get(), path.get());
  // The version is appended when it is a string, as in "<path> (v 12)"; otherwise the link stands
  // alone.
  KRTypeRef version = KRBundleGetValueForInfoDictionaryKey(bundle, KRSTR("KRBundleVersion"));
  if (version && KRGetTypeID(version) == KRStringGetTypeID())
    writer.format(title, KRSTR("%@ (v %@)"), link.get(), version);
  else
    writer.string(title, link.get());
}

}  // namespace

// Writes its lines from top to bottom, with validation as the gate: the reference checks and the
// fields after them read the store, so they run after it has passed. Bad references are reported
// but do not clear *ok.
void _QBDatabaseDisplayHeader(VXStore2::AttributedStringWriter& writer, _QBDatabase* db, bool* ok) {
  if (ok) *ok = true;
  writer.string(KRSTR("Checking data integrity..."));
  // A missing database gives a null store and is reported as a failed integrity check, so the code
  // after this block can use db without testing it.
  VXStoreRef store = db ? _QBDatabaseGetStore(db) : nullptr;
  if (!store || !_VXStoreValidate(store, 3)) {
    writer.string(KRSTR("Data integrity check failed."));
    if (ok) *ok = false;
    return;
  }
  checkReferences(writer, db);
  writer.string(KRSTR("...done."));

  // Read once, so the three lines below reflect the same moment.
  const uint32_t status = _QBGetStatus();
  const struct {
    uint32_t bit;
    const char* line;
    uint32_t colour;
  } statusLines[] = {
      {kStatusSeeding, "Seeding is in progress.", 0x7FFF},
      {kStatusSeeded, "Database is seeded.", 0xBF00},
      {kStatusSeedingIncomplete, "Database seeding is incomplete.", 0x7FFF},
  };
  // The bits are tested independently, so a status of 0x180 prints both the seeding and the seeded
  // line.
  for (const auto& line : statusLines)
    if (status & line.bit) writer.withTextColor(line.colour, [&] { writer.string(kr::constantString(line.line)); });

  const QBDBHeader header = _QBDatabaseGetHeader(db);
  writer.format(KRSTR("Status"), KRSTR("Preferences %@ loaded."),
                (header.flags & kQBDBHeaderFlagHandlerPrefsLoaded) ? KRSTR("are") : KRSTR("are NOT"));
  // A null version means that none was recorded, and the line is left out. The same goes for the
  // model code below when its first character is zero.
  if (_QBVersionNumberCompare(header.seededSystemVersion, _kQBVersionNumberNull) != 0) {
    kr::Ref<KRStringRef> version = kr::adopt(_QBDatabaseCopySeededSystemVersion(db));
    if (version) writer.string(KRSTR("Seeded System Version"), version.get());
  }
  if (header.seededModelCode[0]) {
    kr::Ref<KRStringRef> model = kr::makeString(textOf(header.seededModelCode, sizeof header.seededModelCode));
    if (model) writer.string(KRSTR("Seeded Model Code"), model.get());
  }
  static const uint8_t kNoGUID[16] = {};
  // A GUID of sixteen zero bytes counts as unset. It then shows as NOT FOUND instead of being
  // printed as if it were an identifier.
  kr::Ref<KRUUIDRef> guid =
      std::memcmp(header.cacheGUID, kNoGUID, sizeof kNoGUID) ? kr::adopt(_QBDatabaseCopyCacheGUID(db)) : nullptr;
  if (guid)
    writer.string(KRSTR("CacheGUID"), kr::adopt(KRUUIDCreateString(nullptr, guid.get())).get());
  else
    notFound(writer, KRSTR("CacheGUID"));
  // 0 stands for no sequence number and gets the warning line, whereas an unset date below is left
  // out silently.
  if (header.sequenceNumber)
    writer.number(KRSTR("CacheSequenceNum"), kr::adopt(_KRNumberCreateWithUInt64(nullptr, header.sequenceNumber)).get());
  else
    notFound(writer, KRSTR("CacheSequenceNum"));
  // The header counts seconds from 1970 and the writer is given seconds from 2001: a stored
  // 978307260 becomes 60, one minute into 2001.
  if (header.dateInitialised)
    writer.timestamp(KRSTR("Date Initialized"), double(header.dateInitialised) - kSecondsFrom1970To2001);
  if (header.quellselVersion[0]) {
    kr::Ref<KRStringRef> version = kr::makeString(textOf(header.quellselVersion, sizeof header.quellselVersion));
    if (version) writer.string(KRSTR("forgebench-select Version"), version.get());
  }

  // The node may be missing or unable to give a path; both cases end in the same NOT FOUND line.
  FSNode* node = _QBDatabaseGetNode(db);
  kr::Ref<KRStringRef> path = node ? node->pathWithError(nullptr) : nullptr;
  if (path)
    writer.string(KRSTR("Path"), writer.link(node->URL(), path.get()).get());
  else
    notFound(writer, KRSTR("Path"));
  // The description is a copy owned here, so it is adopted to be released once the line is
  // written.
  writer.string(KRSTR("DB Object"), kr::adopt(KRCopyDescription(db)).get());
  writeBundle(writer, KRSTR("DB Bundle"), _QBGetBundle());
  writer.string(KRSTR("Store Object"), kr::adopt(KRCopyDescription(store)).get());
  // The store library has no bundle of its own on this platform: no "Store
  // Bundle" line.
  writer.attributedString(_VXStoreCopyDebugDescriptionOfBytesInRange(store, 0, 16).get());
  writer.attributedString(_VXStoreCopyMemoryStatistics(store).get());
}
