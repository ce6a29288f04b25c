// QBLocalizedStringRecord.h — the record of a localized-string unit: the
// value of one text in each localization a bundle declares it in, and its
// default value.
//
// What the record guarantees:
// - Every value it hands out is sanitized (sanitizeString): bidirectional
//   embeddings and isolates the value opens are closed at its end, and NUL,
//   unassigned characters and line breaks read "?". No stored string can
//   change the direction of the text around it.
// - Attached, it reads the unit on every choice; only the two properties
//   below are cached. Detached, it answers from those two alone and never
//   reaches the database; it asks the daemon only for the session's
//   languages, when the process has no preferred localizations of its own.
// - No operation reports an error: a missing unit gives no record, a
//   missing value none.
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Quaybell/records/QBRecord.h"
#include "Quaybell/tables/QBLocalizedString.h"

class QB_EXPORT _QBLocalizedStringRecord final : public QBRecord {
  RZ_DECLARE_CLASS(_QBLocalizedStringRecord);

  // _initWithContext:unitID: — null when the unit does not exist.
  static kr::Ref<_QBLocalizedStringRecord> _initWithContext(QBContext* context, _QBLocalizedStringID unit);
  static kr::Ref<const _QBLocalizedStringRecord> initWithCoder(RZCoder& coder);

  // Every localization and its unsanitized value, the default value under
  // "QBDefaultLocalizedValue"; null when the unit holds none. Cached.
  kr::Ref<KRDictionaryRef> _allUnsanitizedStringValues() const;
  // The localizations of the unit's bundle that have no entry above, in no
  // particular order; empty when there are none. Cached.
  kr::Ref<KRArrayRef> _missingBundleLocs() const;

  // The value chosen for the preferred localizations (null: the process's),
  // sanitized; null when there is none.
  kr::Ref<KRStringRef> stringValueWithPreferredLocalizations(KRArrayRef preferredLocalizations) const;
  kr::Ref<KRStringRef> stringValue() const { return stringValueWithPreferredLocalizations(nullptr); }
  // Every entry of _allUnsanitizedStringValues, sanitized, under the same
  // keys; the empty dictionary when there is none.
  kr::Ref<KRDictionaryRef> allStringValues() const;
  // Attached: the unit's default value (its default entry, else a fallback
  // localization); detached: the entry "QBDefaultLocalizedValue". Sanitized.
  kr::Ref<KRStringRef> defaultStringValue() const;

  // The cleaned form of a string; null gives null.
  static kr::Ref<KRStringRef> sanitizeString(KRStringRef string);

  // stringValue.
  KRStringRef copyDescription() const override;
  // "<%@ %p> \"%@\"": the class, the record's address and stringValue.
  KRStringRef copyDebugDescription() const override;

 protected:
  const RZPropertyTable& _resolvingMethods() const override;
  kr::Ref<QBRecord> makeCopy(QBContext* context) const override;
  void _detachFromContext(QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                          const void* bytes) const override;

 private:
  using QBRecord::QBRecord;
};

namespace Quaybell::Records {

// Where a detached record's preference list comes from, in this order: the
// caller's list, the process's preferred localizations (none in a process
// that cannot see the user's), and, outside the daemon, the languages of the
// login session. Empty lists count as none.
struct LocalizationSources {
  KRArrayRef given = nullptr;
  KRArrayRef processPreferences = nullptr;
  bool isServer = false;
  // The session's languages (asked only when the steps above gave none).
  kr::Ref<KRArrayRef> (*sessionLanguages)() = nullptr;
};

// The unsanitized value a detached record answers from its resolved values
// (values: localization → value, or null; missing: the bundle's
// localizations without a value, or null when they were not resolved): the
// first localization that the preference list picks among the candidates
// (the keys and the missing ones), nothing when that one is missing, and
// then the entry "QBDefaultLocalizedValue". The missing localizations not
// being resolved is logged, and the keys alone are the candidates.
kr::Ref<KRStringRef> chooseDetachedLocalizedValue(KRDictionaryRef values, KRArrayRef missing,
                                                  const LocalizationSources& sources);

}  // namespace Quaybell::Records
