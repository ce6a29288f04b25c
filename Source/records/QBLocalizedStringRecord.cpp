// Localized-string records: the two cached properties, the choice of a
// value attached and detached, sanitizing, and the factories the type
// records reach them through.
#include "Quaybell/records/QBLocalizedStringRecord.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Kelvane/KRBundleLocalizations.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabase.h"
#include "base/QBBiDiControlCharacters.h"
#include "base/QBForbiddenCharacters.h"
#include "records/QBRecordFactories.h"
#include "records/QBSessionLanguages.h"
#include "tables/QBLocalizedString.h"
#include "records/QBBodies.h"

// Gives the text of one localized-string unit, for a list of preferred languages, as the default
// value, or for every language at once. While a record is attached, single values are looked up in
// the database; once detached, they are chosen from two cached properties, the unsanitized values
// and the bundle localizations lacking a value. Both must therefore be resolved before detaching.
// Every text handed out as a value passes through sanitizeString, while the cache keeps the raw
// text. At load the class registers itself for its table and puts its functions into the shared
// record factories.
RZ_REGISTER_CLASS(_QBLocalizedStringRecord, QBRecord);

using namespace Quaybell;

namespace {

const Log::Handle& defaultLog() { return *_QBDefaultLog(); }

const RZSelector kAllUnsanitized = RZSelector::named("_allUnsanitizedStringValues");
const RZSelector kMissingBundleLocs = RZSelector::named("_missingBundleLocs");

using Value = kr::Ref<const kr::Object>;

// Checks the type before converting, so a null or an object of another type gives null. The
// detached getters rely on this, since their stored values may come from an archive.
template <class Handle>
kr::Ref<Handle> as(const kr::Object* value, KRTypeID type) {
  if (!value || value->typeID() != type) return nullptr;
  return kr::Ref<Handle>(rz::handle<Handle>(value));
}

const LocalizedString* unitOf(const void* bytes) { return static_cast<const LocalizedString*>(bytes); }

bool isString(KRTypeRef value) { return value && KRGetTypeID(value) == KRStringGetTypeID(); }

// Turns an empty list into null, so that the callers can treat "empty" and "not given" alike when
// falling to the next source of languages.
KRArrayRef nonEmpty(KRArrayRef list) { return list && KRArrayGetCount(list) > 0 ? list : nullptr; }

// The string under key, or null (a value of another type, as from a forged
// archive, counts as none).
KRStringRef stringEntry(KRDictionaryRef values, KRStringRef key) {
  KRTypeRef value = values ? KRDictionaryGetValue(values, key) : nullptr;
  return isString(value) ? static_cast<KRStringRef>(value) : nullptr;
}

// A null array counts as empty.
bool arrayContains(KRArrayRef array, KRStringRef text) {
  for (KRIndex i = 0, n = array ? KRArrayGetCount(array) : 0; i < n; ++i)
    if (KREqual(KRArrayGetValueAtIndex(array, i), text)) return true;
  return false;
}

// Room for n values: on the stack for a few, else on the heap.
template <class T>
class SmallBuffer {
 public:
  // The heap is used only above the inline limit: 32 values stay inline, 33 go to the vector.
  // data() tells the two apart by whether the vector is empty, so the size is settled here and
  // cannot grow later.
  explicit SmallBuffer(size_t n) {
    if (n > kInline) heap_.resize(n);
  }
  T* data() noexcept { return heap_.empty() ? inline_.data() : heap_.data(); }

 private:
  static constexpr size_t kInline = 32;
  std::array<T, kInline> inline_{};
  std::vector<T> heap_;
};

kr::Ref<KRArrayRef> sessionLanguagesOfProcess() {
  return _QBGetDefaultPreferredLocalizationsWithFallbackForImproperlyLocalizedProcesses();
}

}  // namespace

// ---- The choice of a detached record ----------------------------------------------------------

namespace Quaybell::Records {

// Picks the value in three steps: gather the candidate localizations, find the first non-empty
// list of preferences, and let the matcher name the best candidate. Whatever yields no value of
// its own ends at the default value, and the result is null when that is absent too. The text is
// returned unsanitized; the caller cleans it.
kr::Ref<KRStringRef> chooseDetachedLocalizedValue(KRDictionaryRef values, KRArrayRef missing,
                                                  const LocalizationSources& sources) {
  if (!values) return nullptr;
  // The candidates: the keys in text order (so that the matcher's fallback
  // to its first candidate does not depend on hashing), then the missing
  // localizations. A few of them, the usual case, stay on the stack.
  const size_t keyCount = size_t(KRDictionaryGetCount(values));
  const size_t missingCount = missing ? size_t(KRArrayGetCount(missing)) : 0;
  SmallBuffer<KRTypeRef> keys(keyCount);
  // These are borrowed pointers, valid while the dictionary lives and is not changed.
  if (keyCount) KRDictionaryGetKeysAndValues(values, keys.data(), nullptr);
  SmallBuffer<KRStringRef> candidates(keyCount + missingCount);
  // Keys and localizations that are no strings are skipped, so count can be less than the room
  // reserved. Everything after this must go by count, not by the buffer's size.
  size_t count = 0;
  for (size_t i = 0; i < keyCount; ++i)
    if (isString(keys.data()[i])) candidates.data()[count++] = static_cast<KRStringRef>(keys.data()[i]);
  // Only the dictionary's keys are sorted. The missing localizations are appended afterwards in
  // their own order, so they rank behind the keys wherever the matcher goes by position.
  std::sort(candidates.data(), candidates.data() + count,
            [](KRStringRef a, KRStringRef b) { return kr::utf8(a) < kr::utf8(b); });
  // Null and empty differ here: an empty list says that no localization lacks a value, while null
  // says that this is unknown. The choice then goes on with the keys alone, and a language the
  // bundle supports without a value can no longer lead to the default.
  if (missing) {
    for (size_t i = 0; i < missingCount; ++i)
      if (isString(KRArrayGetValueAtIndex(missing, KRIndex(i))))
        candidates.data()[count++] = static_cast<KRStringRef>(KRArrayGetValueAtIndex(missing, KRIndex(i)));
  } else {
    QB_LOG_ERROR(defaultLog(),
                 "Could not find missing localizations computing string value in %s... resulting locale may be "
                 "unexpected!",
                 "stringValueWithPreferredLocalizations:");
  }

  // The first non-empty list wins and lists are never merged: the caller's, then the process's,
  // then the session's.
  kr::Ref<KRArrayRef> preferences(nonEmpty(sources.given));
  if (!preferences) preferences = kr::Ref<KRArrayRef>(nonEmpty(sources.processPreferences));
  // The session's languages are asked for last, and not at all in a server. The function is called
  // only when both earlier lists are empty.
  if (!preferences && !sources.isServer && sources.sessionLanguages) {
    kr::Ref<KRArrayRef> session = sources.sessionLanguages();
    if (nonEmpty(session.get())) preferences = session;
  }

  KRStringRef chosen = nullptr;
  // Example: values hold "fr" and the default, missing holds "de", and the preferences are de, fr.
  // If the matcher puts "de" first, it is found in missing, so the default is returned and not the
  // French text.
  if (preferences && count) {
    // Kelvane's matcher, ranking the candidates in place: its first answer.
    const std::shared_ptr<const kr::LocalizationPreferences> ranking =
        kr::LocalizationPreferences::forPreferences(preferences.get());
    SmallBuffer<uint64_t> order(count);
    const uint32_t matched = ranking->order(
        uint32_t(count), [&](uint32_t i) { return kr::utf8(candidates.data()[i]); },
        std::span<uint64_t>(order.data(), count));
    if (matched) {
      // The low 32 bits of an order entry are the candidate's index; the cast drops the rest.
      const KRStringRef first = candidates.data()[uint32_t(order.data()[0])];
      // A localization of the bundle without a value of its own falls to
      // the default value, not to another language.
      if (!arrayContains(missing, first)) chosen = stringEntry(values, first);
    }
  }
  // Reached without a choice when there are no preferences or candidates, when nothing matched,
  // when the match is a missing localization, or when its value is no string.
  if (!chosen) chosen = stringEntry(values, kQBDefaultLocalizedValueKey);
  return kr::Ref<KRStringRef>(chosen);
}

}  // namespace Quaybell::Records

// ---- Construction and coding -----------------------------------------------------------------

kr::Ref<_QBLocalizedStringRecord> _QBLocalizedStringRecord::_initWithContext(QBContext* context,
                                                                             _QBLocalizedStringID unit) {
  // The unit must exist in the database now; a null context, a context without a database or an
  // unknown unit gives no record.
  if (!context || !context->db || !LocalizedString::Get(context->db.get(), unit)) return nullptr;
  return kr::Ref<_QBLocalizedStringRecord>::adopt(
      new _QBLocalizedStringRecord(context, context->db->schema()->localizedStringTable, unit));
}

kr::Ref<const _QBLocalizedStringRecord> _QBLocalizedStringRecord::initWithCoder(RZCoder& coder) {
  // The record starts empty in its decoded form and is filled by decodeRecordBase. If that fails,
  // the reference drops the half-filled object and the caller gets null.
  kr::Ref<_QBLocalizedStringRecord> record =
      kr::Ref<_QBLocalizedStringRecord>::adopt(new _QBLocalizedStringRecord(Decoded{}));
  return decodeRecordBase(coder, *record) ? kr::Ref<const _QBLocalizedStringRecord>(record.get()) : nullptr;
}

kr::Ref<QBRecord> _QBLocalizedStringRecord::makeCopy(QBContext* context) const {
  // The copy names the same table and unit in the given context; whether the unit exists there is
  // not checked at this point.
  return kr::Ref<QBRecord>::adopt(new _QBLocalizedStringRecord(context, tableID(), unitID()));
}

// ---- Cached properties ----------------------------------------------------------------------

kr::Ref<KRDictionaryRef> _QBLocalizedStringRecord::_allUnsanitizedStringValues() const {
  Value value =
      cachedProperty<Value>(kAllUnsanitized, [](QBContext* context, VXStoreTableID, VXStoreUnitID, const void* bytes) {
        // Without unit data the value is null, which differs from an empty dictionary: the
        // detached getter returns nothing at all for null.
        if (!bytes) return Value();
        kr::Ref<KRDictionaryRef> all =
            unitOf(bytes)->getAllUnsafeLocalizations(context->db.get(), nullptr, nullptr, nullptr, false);
        return Value(rz::object(all.get()));
      });
  return as<KRDictionaryRef>(value.get(), KRDictionaryGetTypeID());
}

// Takes the localizations the bundle lists and keeps those without an entry in the values: for en,
// fr, de with values for en and fr, the result is de. Without unit data it gives an empty array,
// not null, so the detached choice does not take the list for unknown.
kr::Ref<KRArrayRef> _QBLocalizedStringRecord::_missingBundleLocs() const {
  Value value = cachedProperty<Value>(
      kMissingBundleLocs, [this](QBContext* context, VXStoreTableID, VXStoreUnitID, const void* bytes) {
        kr::Ref<KRMutableArrayRef> missing = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
        kr::Ref<KRArrayRef> locs = bytes ? unitOf(bytes)->getBundleLocs(context->db.get()) : nullptr;
        // Resolves the other cached property from inside this one's resolver, so the two must not
        // come to depend on each other.
        kr::Ref<KRDictionaryRef> values = _allUnsanitizedStringValues();
        for (KRIndex i = 0, n = locs ? KRArrayGetCount(locs.get()) : 0; i < n; ++i) {
          KRTypeRef loc = KRArrayGetValueAtIndex(locs.get(), i);
          if (isString(loc) && !(values && KRDictionaryContainsKey(values.get(), loc)))
            KRArrayAppendValue(missing.get(), loc);
        }
        // An immutable copy is cached, because the same object is handed to every later caller.
        kr::Ref<KRArrayRef> frozen = kr::adopt(KRArrayCreateCopy(nullptr, missing.get()));
        return Value(rz::object(frozen.get()));
      });
  return as<KRArrayRef>(value.get(), KRArrayGetTypeID());
}

const RZPropertyTable& _QBLocalizedStringRecord::_resolvingMethods() const {
  using R = const _QBLocalizedStringRecord&;
  // Built once and chained to the base class's table. The entries call the getters for their
  // effect of filling the cache and drop the results.
  static const RZPropertyTable table(
      &QBRecord::_resolvingMethods(),
      {{kAllUnsanitized, [](const RZObject& o) { (void)static_cast<R>(o)._allUnsanitizedStringValues(); }},
       {kMissingBundleLocs, [](const RZObject& o) { (void)static_cast<R>(o)._missingBundleLocs(); }}});
  return table;
}

void _QBLocalizedStringRecord::_detachFromContext(QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                                                  const void* bytes) const {
  (void)_allUnsanitizedStringValues();
  (void)_missingBundleLocs();
  // Comes after the two getters above, which need the context to compute their values. The
  // detached branches below read only what is already stored and cannot compute it later.
  QBRecord::_detachFromContext(context, table, unit, bytes);
}

// ---- Values ---------------------------------------------------------------------------------

kr::Ref<KRStringRef> _QBLocalizedStringRecord::sanitizeString(KRStringRef string) {
  if (!string) return nullptr;
  // Printable ASCII holds no bidirectional control and nothing forbidden:
  // most names are left as they are without a character scan.
  const std::string_view bytes = kr::utf8(string);
  // A tab, a newline or any non-ASCII character takes the slow path. Bytes from 0x80 up fail the
  // test whether char is signed (they are negative) or unsigned. An empty string passes and is
  // returned as it is.
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
    return kr::Ref<KRStringRef>(string);
  kr::Ref<KRStringRef> balanced = _QBBalanceBiDiControlCharacters(string);
  return _QBReplaceForbiddenCharacters(balanced.get(), 0);
}

kr::Ref<KRStringRef> _QBLocalizedStringRecord::stringValueWithPreferredLocalizations(
    KRArrayRef preferredLocalizations) const {
  kr::Ref<KRStringRef> value;
  // Attached, the database makes the choice itself; detached, the stored values go through
  // chooseDetachedLocalizedValue. A null value from either path passes through sanitizeString
  // unchanged.
  _ifAttached(
      [&](QBContext* context, VXStoreTableID, VXStoreUnitID, const void* bytes) {
        if (bytes) value = unitOf(bytes)->localizeUnsafely(context->db.get(), preferredLocalizations);
      },
      [&] {
        kr::Ref<KRDictionaryRef> values = as<KRDictionaryRef>(
            _resolvedPropertyValueForGetter(kAllUnsanitized).get(), KRDictionaryGetTypeID());
        if (!values) return;
        kr::Ref<KRArrayRef> missing;
        // Separates two cases: a property that was never resolved leaves missing null, which the
        // choice logs as an error, while one resolved to something other than an array becomes an
        // empty list and is not logged.
        if (_hasResolvedPropertyValueForGetter(kMissingBundleLocs)) {
          missing = as<KRArrayRef>(_resolvedPropertyValueForGetter(kMissingBundleLocs).get(), KRArrayGetTypeID());
          if (!missing) missing = kr::adopt(KRArrayCreate(nullptr, nullptr, 0, &kKRTypeArrayCallBacks));
        }
        // The process's own list is asked for only when the caller gave none.
        kr::Ref<KRArrayRef> processPreferences =
            nonEmpty(preferredLocalizations) ? nullptr : __QBDefaultsGetSharedInstance()->preferredLocalizations();
        Records::LocalizationSources sources;
        sources.given = preferredLocalizations;
        // The sources hold plain pointers, so the local reference processPreferences has to live
        // until the choice is made.
        sources.processPreferences = processPreferences.get();
        sources.isServer = __QBDefaultsGetSharedInstance()->isServer();
        // Passed as a function, not as a list, so that the session's languages are worked out only
        // if the choice gets that far.
        sources.sessionLanguages = &sessionLanguagesOfProcess;
        value = Records::chooseDetachedLocalizedValue(values.get(), missing.get(), sources);
      });
  return sanitizeString(value.get());
}

// The result is a dictionary even when the record has no values; it is then empty. Only the texts
// are sanitized, the localization keys stay as they are.
kr::Ref<KRDictionaryRef> _QBLocalizedStringRecord::allStringValues() const {
  kr::Ref<KRDictionaryRef> values = _allUnsanitizedStringValues();
  kr::Ref<KRMutableDictionaryRef> clean = kr::adopt(KRDictionaryCreateMutable(
      nullptr, values ? KRDictionaryGetCount(values.get()) : 0, &kKRTypeDictionaryKeyCallBacks,
      &kKRTypeDictionaryValueCallBacks));
  if (values) {
    const KRIndex count = KRDictionaryGetCount(values.get());
    std::vector<KRTypeRef> keys(static_cast<size_t>(count)), texts(static_cast<size_t>(count));
    if (count) KRDictionaryGetKeysAndValues(values.get(), keys.data(), texts.data());
    for (KRIndex i = 0; i < count; ++i) {
      // Entries whose key or text is no string are left out, so the result can be smaller than the
      // stored dictionary.
      if (!isString(keys[size_t(i)]) || !isString(texts[size_t(i)])) continue;
      kr::Ref<KRStringRef> text = sanitizeString(static_cast<KRStringRef>(texts[size_t(i)]));
      KRDictionarySetValue(clean.get(), keys[size_t(i)], text.get());
    }
  }
  return kr::adopt(KRDictionaryCreateCopy(nullptr, clean.get()));
}

kr::Ref<KRStringRef> _QBLocalizedStringRecord::defaultStringValue() const {
  kr::Ref<KRStringRef> value;
  _ifAttached(
      [&](QBContext* context, VXStoreTableID, VXStoreUnitID, const void* bytes) {
        if (bytes) value = unitOf(bytes)->getDefaultValueUnsafely(context->db.get());
      },
      [&] {
        kr::Ref<KRDictionaryRef> values = as<KRDictionaryRef>(
            _resolvedPropertyValueForGetter(kAllUnsanitized).get(), KRDictionaryGetTypeID());
        // stringEntry accepts a null dictionary, so a record without stored values ends with null
        // here.
        value = kr::Ref<KRStringRef>(stringEntry(values.get(), kQBDefaultLocalizedValueKey));
      });
  return sanitizeString(value.get());
}

// Both branches return a string the caller owns: leak() gives up the local reference without
// releasing it, and the literal is copied.
KRStringRef _QBLocalizedStringRecord::copyDescription() const {
  kr::Ref<KRStringRef> value = stringValue();
  return value ? value.leak() : KRStringCreateCopy(nullptr, KRSTR("(null)"));
}

KRStringRef _QBLocalizedStringRecord::copyDebugDescription() const {
  kr::Ref<KRStringRef> value = stringValue();
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("<%@ %p> \"%@\""), rzClass()->nameString(),
                                  static_cast<const void*>(this), value.get());
}

// ---- Registration and the factories of the type records ---------------------------------------

namespace {

kr::Ref<QBRecord> fromPersistentIdentifier(QBContext* context, const uint8_t* bytes, size_t) {
  VXStoreUnitID unit = 0;
  // The identifier must name a unit in this context, otherwise there is no record.
  // _initWithContext then checks that the unit exists in the table.
  if (!Record::persistentIdentifierNamesUnit(context, bytes, nullptr, &unit)) return nullptr;
  return kr::Ref<QBRecord>(_QBLocalizedStringRecord::_initWithContext(context, unit).get());
}

// Null when the record is of another class. The value factories below turn that into a null
// result.
const _QBLocalizedStringRecord* localizedRecord(const QBRecord* record) {
  return rz::cast<_QBLocalizedStringRecord>(record);
}

void installBodies() {
  Record::registerTableClass(&QBSchema::localizedStringTable, _QBLocalizedStringRecord::staticClass(),
                             fromPersistentIdentifier);
  RecordFactories factories = Hooks<RecordFactories>::get();
  factories.localizedStringRecord = [](QBContext* context, VXStoreUnitID unit) -> kr::Ref<QBRecord> {
    return unit ? kr::Ref<QBRecord>(_QBLocalizedStringRecord::_initWithContext(context, unit).get()) : nullptr;
  };
  factories.localizedStringValue = [](const QBRecord* record) -> kr::Ref<KRStringRef> {
    const _QBLocalizedStringRecord* localized = localizedRecord(record);
    return localized ? localized->stringValue() : nullptr;
  };
  factories.localizedStringDefaultValue = [](const QBRecord* record) -> kr::Ref<KRStringRef> {
    const _QBLocalizedStringRecord* localized = localizedRecord(record);
    return localized ? localized->defaultStringValue() : nullptr;
  };
  factories.localizedStringAllValues = [](const QBRecord* record) -> kr::Ref<KRDictionaryRef> {
    const _QBLocalizedStringRecord* localized = localizedRecord(record);
    return localized ? localized->allStringValues() : nullptr;
  };
  Hooks<RecordFactories>::install(factories);
}

}  // namespace

void Quaybell::Installation::installLocalizedStringRecord() {
  ::installBodies();
}
