// QBLocalizedString.h — localized-string units: the localizations a bundle
// provides for one text and the value of each, with a default value under
// the reserved key kQBDefaultLocalizedValueKey.
//
// A localized-string unit of the "LocalizedString" table is a 12-byte store
// format (Quaybell/tables/QBUnitLayout.h) in one of two forms. List form:
// offset 0 a string array of localization names, offset 4 a parallel string
// array of values that may hold null entries. Single form (flag 0x2, every
// localization has the same value): offset 0 one localization name, offset 4
// the one value. The unit owns what it names; the bundle, claim, type or
// plug-in unit that stores its identifier owns the unit. A pointer from Get
// stays valid until the store changes. The "Unsafely" readers answer from
// the stored texts without consulting the bundle.
#pragma once

#include "Quaybell/tables/QBDatabaseTableVisualizationFunctions.h"
#include "Quaybell/tables/QBLocalizedString.h"
#include "Quaybell/tables/QBUnitLayout.h"

class _QBDatabase;

namespace Quaybell {

struct QB_UNIT_PACKED LocalizedString {
  uint32_t localizations;  // list form: a string array; single form: a string
  uint32_t values;         // list form: a string array (null entries allowed); single form: a string
  uint32_t flags;

  enum : uint32_t {
    kFlagDefaultOnly = 0x1,     // the only localization is the reserved key
    kFlagAllValuesEqual = 0x2,  // single form
  };
  bool isDefaultOnly() const noexcept { return (flags & kFlagDefaultOnly) != 0; }
  bool isSingleForm() const noexcept { return (flags & kFlagAllValuesEqual) != 0; }

  // The operations (a null database is an assertion failure). Create builds
  // the value without storing it; *outValid tells whether it is usable (an
  // invalid one holds no references).
  static LocalizedString Create(_QBDatabase* db, KRDictionaryRef dictionary, KRStringRef defaultValue,
                                bool* outValid);
  static _QBLocalizedStringID Add(_QBDatabase* db, KRDictionaryRef dictionary, KRStringRef defaultValue);
  static const LocalizedString* Get(_QBDatabase* db, _QBLocalizedStringID unit);
  static void Remove(_QBDatabase* db, _QBLocalizedStringID unit);
  static _QBDatabaseTableVisualizationFunctions GetVisualizationFunctions();

  // Releases the value's strings (single form) or its two arrays (list form).
  void dispose(_QBDatabase* db) const;

  // The readers. Each appends a marker of where its value came from when
  // the defaults object's markLocalizationsStoredInDatabase is on (the forms
  // with markValues take the switch as an argument): "✴️" single form with
  // only the default, "🔂" single form, "❇️" a localization's own value,
  // "🔴" the default value standing in, "*️⃣" the reserved key's own entry.
  //
  // The value for the preferred localizations (the defaults object's when
  // null), or null: the stored localizations in the order that
  // KRBundleCopyLocalizationsForPreferences gives them (Kelvane's matcher
  // over the texts in place), the first non-empty value; a null entry ends
  // the walk, and then, or when nothing had a value, the default value
  // answers. Allocates the answer only.
  kr::Ref<KRStringRef> localizeUnsafely(_QBDatabase* db, KRArrayRef preferredLocalizations) const;
  kr::Ref<KRStringRef> localizeUnsafely(_QBDatabase* db, KRArrayRef preferredLocalizations, bool markValues) const;
  // The value under the reserved key (single form: the value), or null.
  kr::Ref<KRStringRef> getDefaultValueUnsafely(_QBDatabase* db) const;
  kr::Ref<KRStringRef> getDefaultValueUnsafely(_QBDatabase* db, bool markValues) const;
  // Localization → value; a null entry takes fallback, else the default
  // value, else is left out. Null when the two lists are unreadable or
  // disagree in length. The flags report the unit's two flag bits.
  kr::Ref<KRDictionaryRef> getAllUnsafeLocalizations(_QBDatabase* db, KRStringRef fallback, bool* outDefaultOnly,
                                                     bool* outAllValuesEqual) const;
  kr::Ref<KRDictionaryRef> getAllUnsafeLocalizations(_QBDatabase* db, KRStringRef fallback, bool* outDefaultOnly,
                                                     bool* outAllValuesEqual, bool markValues) const;
  // The localization names: one in single form, the stored list otherwise.
  kr::Ref<KRArrayRef> getBundleLocs(_QBDatabase* db) const;
};
QB_ASSERT_UNIT_FIELD(LocalizedString, localizations, 0, 4);
QB_ASSERT_UNIT_FIELD(LocalizedString, values, 4, 4);
QB_ASSERT_UNIT_FIELD(LocalizedString, flags, 8, 4);
QB_ASSERT_UNIT_SIZE(LocalizedString, 12);

}  // namespace Quaybell
