// QBCanonicalString.h — canonical-string units: a fixed, language-neutral
// text paired with the localized string of its translations.
//
// A canonical-string unit of the "CanonicalString" table is a 16-byte store
// format (Quaybell/tables/QBUnitLayout.h): the canonical text's string, then
// an embedded localized string (tables/QBLocalizedString.h). It owns both. A
// pointer from Get or Find stays valid until the store changes.
#pragma once

#include <optional>

#include "tables/QBLocalizedString.h"

namespace Quaybell {

struct QB_UNIT_PACKED CanonicalString {
  VXStringID canonical;
  LocalizedString localizedString;

  LocalizedString getLocalizedString() const noexcept { return localizedString; }

  // The operations (a null database or canonical text is an assertion
  // failure in Add).
  static std::optional<CanonicalString> Create(_QBDatabase* db, KRStringRef canonical, KRDictionaryRef dictionary);
  static _QBCanonicalStringID Add(_QBDatabase* db, KRStringRef canonical, KRDictionaryRef dictionary);
  static const CanonicalString* Get(_QBDatabase* db, _QBCanonicalStringID unit);
  // The first unit whose canonical text is text; the text is looked up
  // without being added to the store.
  static const CanonicalString* Find(_QBDatabase* db, KRStringRef text);
  static _QBDatabaseTableVisualizationFunctions GetVisualizationFunctions();

  void dispose(_QBDatabase* db) const;
};
QB_ASSERT_UNIT_FIELD(CanonicalString, canonical, 0, 4);
QB_ASSERT_UNIT_FIELD(CanonicalString, localizedString, 4, 12);
QB_ASSERT_UNIT_SIZE(CanonicalString, 16);

}  // namespace Quaybell
