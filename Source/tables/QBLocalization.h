// QBLocalization.h — how a database dump shows localized-string and
// canonical-string units (the hooks of both tables' records,
// QBDatabaseTableVisualizationFunctions.h).
//
// A localized string shows its two flags and one line per localization in
// case-insensitive order of the names: "name" = "value", or "name" = ? where
// the value is the string localizer's missing-localization placeholder. When
// all values but one agree, that one's line stands out on a light orange
// background (0xFFD479). The hooks read the database of the context given
// and answer nothing (false) for a unit the table does not hold.
#pragma once

#include "Kelvane/KRBase.h"
#include "Quaybell/tables/QBDatabaseTableVisualizationFunctions.h"
#include "tables/QBLocalizedString.h"

namespace Quaybell::Localization {

// The localizeUnsafely value with the defaults' preferences; owned.
KRStringRef getSummaryOfLocalizedString(QBContext* context, VXStoreTableID table, VXStoreUnitID unit);
// The canonical text; owned.
KRStringRef getSummaryOfCanonicalString(QBContext* context, VXStoreTableID table, VXStoreUnitID unit);

// The lines described above (strings, and the attributed line of the odd
// value), with the unit's flags.
kr::Ref<KRArrayRef> getLocalizedValuesForDisplay(QBContext* context, const LocalizedString& localizedString,
                                                 bool* outDefaultOnly, bool* outAllValuesEqual);

// "default only" and "all values equal" as numbers, then the lines.
bool displayLocalizedString(QBContext* context, VXStoreTableID table, VXStoreUnitID unit, DumpWriter& writer);
// "canonical" with the canonical text, then "localized" with the lines of its
// translations.
bool displayCanonicalString(QBContext* context, VXStoreTableID table, VXStoreUnitID unit, DumpWriter& writer);

}  // namespace Quaybell::Localization
