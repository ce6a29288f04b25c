// Canonical-string units: building, storing and finding them by their text.
#include "tables/QBCanonicalString.h"

#include "Kelvane/KRDictionary.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStoreTable.h"
#include "base/QBInvalidParameter.h"
#include "tables/QBLocalization.h"
#include "tables/QBUnitLayout.h"

namespace Quaybell {

// Stores a canonical text together with its translations as one unit, and finds such units again
// by that text. Create turns the input into owned store values, and Add copies them into a new
// unit of the table. From then on both halves belong to the unit, so a failure midway has to give
// back what was already made. Get and Find hand out pointers into the store itself, and dispose
// gives up both halves without freeing the unit.
std::optional<CanonicalString> CanonicalString::Create(_QBDatabase* db, KRStringRef canonical,
                                                       KRDictionaryRef dictionary) {
  QB_REQUIRE_PARAMETER(db != nullptr, "db != nil", "QBCanonicalString");
  // An empty dictionary counts as no translations: no unit is made, and nothing has been stored
  // yet.
  if (!canonical || !dictionary || KRDictionaryGetCount(dictionary) == 0) return std::nullopt;
  const VXStringID text = _QBDatabaseCreateStringForKRString(db, canonical, false);
  if (!text) return std::nullopt;
  bool valid = false;
  const LocalizedString translations = LocalizedString::Create(db, dictionary, canonical, &valid);
  // The text was created first, so it has to be released here, or its string would stay behind
  // without an owner.
  if (!valid) {
    (void)_VXStringRelease(db->store(), text);
    return std::nullopt;
  }
  return CanonicalString{text, translations};
}

_QBCanonicalStringID CanonicalString::Add(_QBDatabase* db, KRStringRef canonical, KRDictionaryRef dictionary) {
  QB_REQUIRE_PARAMETER(db != nullptr, "db != nil", "QBCanonicalString");
  QB_REQUIRE_PARAMETER(canonical != nullptr, "canonical != nil", "QBCanonicalString");
  const std::optional<CanonicalString> value = Create(db, canonical, dictionary);
  if (!value) return 0;
  // The unit takes a byte copy of the value, so the text and translations pass to it without being
  // made again.
  const VXStoreUnitID unit =
      VXStoreAllocUnitWithData(db->store(), db->schema()->canonicalStringTable, sizeof *value, &*value);
  // With no unit to own them, both parts are given up again.
  if (!unit) value->dispose(db);
  return unit;
}

const CanonicalString* CanonicalString::Get(_QBDatabase* db, _QBCanonicalStringID unit) {
  QB_REQUIRE_PARAMETER(db != nullptr, "db != nil", "QBCanonicalString");
  return unitData<CanonicalString>(db, db->schema()->canonicalStringTable, unit);
}

const CanonicalString* CanonicalString::Find(_QBDatabase* db, KRStringRef text) {
  QB_REQUIRE_PARAMETER(db != nullptr, "db != nil", "QBCanonicalString");
  const VXStringID string = text ? _QBDatabaseGetStringForKRString(db, text, false) : 0;
  if (!string) return nullptr;
  const CanonicalString* found = nullptr;
  _VXStoreEnumerateUnits(db->store(), db->schema()->canonicalStringTable,
                         [&](VXStoreUnitID, const void* bytes, uint32_t length, bool* stop) {
                           if (length != sizeof(CanonicalString)) return;
                           const auto* unit = static_cast<const CanonicalString*>(bytes);
                           // Compares string IDs, not characters, which is why a text the store
                           // does not hold was answered above without a walk.
                           if (unit->canonical != string) return;
                           found = unit;
                           *stop = true;
                         });
  return found;
}

void CanonicalString::dispose(_QBDatabase* db) const {
  QB_REQUIRE_PARAMETER(db != nullptr, "db != nil", "QBCanonicalString");
  // Copied out first: this may be the unit itself, in a store that changes.
  const CanonicalString value = *this;
  if (value.canonical) (void)_VXStringRelease(db->store(), value.canonical);
  value.getLocalizedString().dispose(db);
}

_QBDatabaseTableVisualizationFunctions CanonicalString::GetVisualizationFunctions() {
  return {Localization::getSummaryOfCanonicalString, Localization::displayCanonicalString, nullptr};
}

}  // namespace Quaybell
