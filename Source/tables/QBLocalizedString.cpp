// Localized-string units: building them from a dictionary, storing and
// removing them, and picking a value for preferred localizations.
#include "tables/QBLocalizedString.h"

#include <array>
#include <span>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRBundleLocalizations.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/database/QBDatabaseStrings.h"
#include "VXStore/VXArray.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStoreTable.h"
#include "base/QBInvalidParameter.h"
#include "tables/QBLocalization.h"
#include "tables/QBLocalizedStringServices.h"
#include "tables/QBURLPropertyServices.h"
#include "tables/QBUnitLayout.h"
#include "tables/QBBodies.h"

// Stores the localizations of one text as a compact unit and reads a value back out of it. Create
// turns a dictionary into either one shared value or two parallel arrays, Add puts the result in
// the table, and Remove releases its strings before freeing the unit. The same two fields hold
// string identifiers in one form and array identifiers in the other, so code that follows them has
// to test isSingleForm first. List-form readers pair names and values by index and fall back on
// the entry under the reserved key. A static object installs Remove and localizeUnsafely for other
// tables when the code is loaded.
const KRStringRef kQBDefaultLocalizedValueKey = KRSTR("QBDefaultLocalizedValue");

namespace Quaybell {

namespace {

using kr::Ref;

#define QB_REQUIRE_DB(db) QB_REQUIRE_PARAMETER((db) != nullptr, "db != nil", "QBLocalizedString")

// The null test comes first because KRGetTypeID needs an object; dictionary entries can be of
// other types.
bool isString(KRTypeRef value) noexcept { return value && KRGetTypeID(value) == KRStringGetTypeID(); }

// The text with the marker appended when marking is on.
Ref<KRStringRef> marked(std::string_view text, const char* marker, bool marking) {
  if (!marking) return kr::makeString(text);
  std::string out(text);
  out += marker;
  return kr::makeString(out);
}

// A null text stays null, so callers can pass on a missing default value without testing it. With
// marking off the given string itself is returned, not a rebuilt one.
Ref<KRStringRef> marked(KRStringRef text, const char* marker, bool marking) {
  if (!text) return nullptr;
  return marking ? marked(kr::utf8(text), marker, true) : Ref<KRStringRef>(text);
}

// A stored string's text in place; empty and false when it cannot be read.
bool storedText(VXStoreRef store, VXStringID string, std::string_view* out) noexcept {
  // On failure *out is left untouched; callers here pass a freshly made view, which is empty. On
  // success the view points at the store's own characters, so it must be used before the store
  // changes.
  uint32_t length = 0;
  const char* chars = _VXStringGetCharacters(store, string, &length);
  if (!chars) return false;
  *out = std::string_view(chars, length);
  return true;
}

// The copy arrives with a reference of its own, which adopt takes over without adding another.
Ref<KRStringRef> storedString(VXStoreRef store, VXStringID string) {
  return kr::adopt(_VXStringCopyKRString(store, string));
}

// Room for count values, on the stack for the usual counts.
template <class T>
class SmallBuffer {
 public:
  // Up to 64 values use the inline array; a count of 65 is the first to allocate.
  explicit SmallBuffer(uint32_t count) {
    if (count > inline_.size()) heap_.resize(count);
  }
  // The inline span covers all 64 slots whatever the count was. With a count of 3, slots 3 to 63
  // hold indeterminate values, so callers must bound their loops by the count and not by the
  // span's size.
  std::span<T> span() noexcept { return heap_.empty() ? std::span<T>(inline_) : std::span<T>(heap_); }

 private:
  std::array<T, 64> inline_;
  std::vector<T> heap_;
};

}  // namespace

// ---- Building, storing, removing ----------------------------------------------------

LocalizedString LocalizedString::Create(_QBDatabase* db, KRDictionaryRef dictionary, KRStringRef defaultValue,
                                        bool* outValid) {
  QB_REQUIRE_DB(db);
  LocalizedString result{0, 0, 0};
  *outValid = false;
  const KRIndex entries = dictionary ? KRDictionaryGetCount(dictionary) : 0;
  if (entries == 0 && !defaultValue) return result;

  // Keys in the dictionary's order (texts only), the reserved key last when
  // the dictionary lacks it; one value per key, null where there is none.
  std::vector<KRTypeRef> keys(static_cast<size_t>(entries)), values(static_cast<size_t>(entries));
  if (entries) KRDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  const KRStringRef placeholder = urlPropertyServices()._QBStringLocalizer_missingLocalizationPlaceholder();
  std::vector<KRStringRef> names, texts;
  bool hasReserved = false;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!isString(keys[i])) continue;
    const KRStringRef key = static_cast<KRStringRef>(keys[i]);
    const bool reserved = KREqual(key, kQBDefaultLocalizedValueKey);
    hasReserved |= reserved;
    KRStringRef value = isString(values[i]) ? static_cast<KRStringRef>(values[i]) : nullptr;
    if (value && placeholder && KREqual(value, placeholder)) value = nullptr;
    names.push_back(key);
    texts.push_back(value ? value : reserved ? defaultValue : nullptr);
  }
  if (!hasReserved) {
    names.push_back(kQBDefaultLocalizedValueKey);
    texts.push_back(defaultValue);
  }

  bool allEqual = true;
  for (KRStringRef text : texts)
    allEqual = allEqual && (text == texts.front() || (text && texts.front() && KREqual(text, texts.front())));
  if (names.size() == 1 && KREqual(names.front(), kQBDefaultLocalizedValueKey)) result.flags |= kFlagDefaultOnly;

  bool failed = false;
  if (allEqual) {
    result.flags |= kFlagAllValuesEqual;
    result.localizations = _QBDatabaseCreateStringForKRString(db, names.front(), false);
    result.values = texts.front() ? _QBDatabaseCreateStringForKRString(db, texts.front(), false) : 0;
  } else {
    const std::vector<const void*> nameList(names.begin(), names.end());
    std::vector<const void*> nullable(texts.begin(), texts.end());
    for (const void*& text : nullable)
      if (!text) text = kKRNull;
    // Any element left out would put the two lists out of step.
    Boolean namesProblem = false, textsProblem = false;
    result.localizations = createStringArray(db, nameList, false, false, &namesProblem);
    result.values = createStringArray(db, nullable, false, true, &textsProblem);
    failed = namesProblem || textsProblem;
  }
  if (failed || !result.localizations || !result.values) {
    result.dispose(db);
    return LocalizedString{0, 0, 0};
  }
  *outValid = true;
  return result;
}

// The stored unit takes over the references Create made. If no unit can be allocated nothing owns
// them, so they are released here and 0 is returned.
_QBLocalizedStringID LocalizedString::Add(_QBDatabase* db, KRDictionaryRef dictionary, KRStringRef defaultValue) {
  QB_REQUIRE_DB(db);
  bool valid = false;
  const LocalizedString value = Create(db, dictionary, defaultValue, &valid);
  if (!valid) return 0;
  const VXStoreUnitID unit =
      VXStoreAllocUnitWithData(db->store(), db->schema()->localizedStringTable, sizeof value, &value);
  if (!unit) value.dispose(db);
  return unit;
}

const LocalizedString* LocalizedString::Get(_QBDatabase* db, _QBLocalizedStringID unit) {
  QB_REQUIRE_DB(db);
  return unitData<LocalizedString>(db, db->schema()->localizedStringTable, unit);
}

// The strings are released before the unit is freed, because their identifiers are read from the
// unit's own data.
void LocalizedString::Remove(_QBDatabase* db, _QBLocalizedStringID unit) {
  QB_REQUIRE_DB(db);
  const LocalizedString* data = Get(db, unit);
  if (!data) return;
  data->dispose(db);
  (void)VXStoreFreeUnit(db->store(), db->schema()->localizedStringTable, unit);
}

void LocalizedString::dispose(_QBDatabase* db) const {
  QB_REQUIRE_DB(db);
  // Copied out first: this may be the unit itself, in a store that changes.
  const LocalizedString value = *this;
  if (value.isSingleForm()) {
    if (value.localizations) (void)_VXStringRelease(db->store(), value.localizations);
    if (value.values) (void)_VXStringRelease(db->store(), value.values);
  } else {
    _QBDatabaseDisposeStringArray(db, value.localizations);
    _QBDatabaseDisposeStringArray(db, value.values);
  }
}

_QBDatabaseTableVisualizationFunctions LocalizedString::GetVisualizationFunctions() {
  return {Localization::getSummaryOfLocalizedString, Localization::displayLocalizedString, nullptr};
}

// ---- Reading ----------------------------------------------------------------------------

namespace {

constexpr const char* kMarkSingleDefaultOnly = "\u2734\uFE0F";  // ✴️
constexpr const char* kMarkSingleAllEqual = "\U0001F502";       // 🔂
constexpr const char* kMarkMatched = "\u2747\uFE0F";            // ❇️
constexpr const char* kMarkDefault = "\U0001F534";              // 🔴
constexpr const char* kMarkReservedKey = "*\uFE0F\u20E3";       // *️⃣

bool marking() { return __QBDefaultsGetSharedInstance()->markLocalizationsStoredInDatabase(); }

}  // namespace

// The position of the reserved key in the list form's localizations, or -1.
static int64_t reservedPosition(_QBDatabase* db, VXArrayID localizations) {
  // Names are compared by identifier and not by text, which relies on equal texts sharing one
  // identifier in the database. If the key has no identifier, the search ends with -1.
  const VXStringID reserved = _QBDatabaseGetStringForKRString(db, kQBDefaultLocalizedValueKey, false);
  if (!reserved) return -1;
  const uint32_t count = _VXArrayGetCount(db->store(), localizations);
  for (uint32_t i = 0; i < count; ++i)
    if (_VXArrayGetValueAtIndex(db->store(), localizations, i) == reserved) return i;
  return -1;
}

// The list form's value at the reserved key's position, or null.
static Ref<KRStringRef> listDefaultValue(_QBDatabase* db, const LocalizedString& unit) {
  const int64_t position = reservedPosition(db, unit.localizations);
  // The position comes from the names array, so it is checked against the values array's own count
  // before use.
  if (position < 0 || uint32_t(position) >= _VXArrayGetCount(db->store(), unit.values)) return nullptr;
  return storedString(db->store(), _VXArrayGetValueAtIndex(db->store(), unit.values, uint32_t(position)));
}

Ref<KRStringRef> LocalizedString::localizeUnsafely(_QBDatabase* db, KRArrayRef preferredLocalizations) const {
  return localizeUnsafely(db, preferredLocalizations, marking());
}

Ref<KRStringRef> LocalizedString::localizeUnsafely(_QBDatabase* db, KRArrayRef preferredLocalizations,
                                                   bool markValues) const {
  QB_REQUIRE_DB(db);
  VXStoreRef store = db->store();
  const VXArrayID names = localizations, texts = values;
  // Preferences are not consulted in this form, since every localization has the same value. An
  // empty text is returned as it is, unlike in the list walk below.
  if (isSingleForm()) {
    std::string_view text;
    if (!storedText(store, texts, &text)) return nullptr;
    return marked(text, isDefaultOnly() ? kMarkSingleDefaultOnly : kMarkSingleAllEqual, markValues);
  }
  if (!names || !texts) return nullptr;

  Ref<KRArrayRef> preferred =
      preferredLocalizations ? Ref<KRArrayRef>(preferredLocalizations) : __QBDefaultsGetSharedInstance()->preferredLocalizations();
  const std::shared_ptr<const kr::LocalizationPreferences> preferences =
      kr::LocalizationPreferences::forPreferences(preferred.get());
  // The names in one look-up of their array; the array cannot change while
  // they are read.
  const uint32_t count = _VXArrayGetCount(store, names);
  SmallBuffer<VXStringID> nameIDs(count);
  // A short copy would leave indeterminate identifiers in the buffer, so anything but a full copy
  // gives no answer.
  if (_VXArrayCopyValues(store, names, nameIDs.span().data(), count) != count) return nullptr;
  const uint32_t valueCount = _VXArrayGetCount(store, texts);
  SmallBuffer<uint64_t> order(count);
  // Fills order with positions into the names array, best match first, and returns how many were
  // ranked. An unreadable name is offered as empty text so that the other positions do not shift.
  const uint32_t ordered = preferences->order(
      count,
      [&](uint32_t i) {
        std::string_view text;
        return storedText(store, nameIDs.span()[i], &text) ? text : std::string_view();
      },
      order.span());

  const VXStringID reserved = _QBDatabaseGetStringForKRString(db, kQBDefaultLocalizedValueKey, false);
  const Log::Handle* log = _QBDatabaseGetLog();
  for (uint32_t k = 0; k < ordered; ++k) {
    const uint32_t position = uint32_t(order.span()[k]);
    const VXStringID name = nameIDs.span()[position];
    // The reserved key is not a language, so a match on it is skipped. Testing reserved first
    // keeps a name identifier of 0 from matching when the key was not found.
    if (reserved && name == reserved) {
      QB_LOG_DEBUG(log, "kQBDefaultLocalizedValueKey encountered in matching localizations set.");
      continue;
    }
    // A position past the end of the values also yields 0, so the tests below compare position
    // with valueCount to tell it from a real null entry.
    const VXStringID value = position < valueCount ? _VXArrayGetValueAtIndex(store, texts, position) : 0;
    // A null entry: this localization has no text of its own, and none
    // after it is better; the default value answers.
    if (position < valueCount && value == 0) break;
    std::string_view text;
    if (position >= valueCount || !storedText(store, value, &text)) {
      QB_LOG_DEBUG(log, "Unexpected: could not get value #%lu (key %{public}@) from localized name array %llu(%llx)",
                   static_cast<unsigned long>(position), storedString(store, name).get(),
                   static_cast<unsigned long long>(texts), static_cast<unsigned long long>(texts));
      continue;
    }
    // Empty text moves on to the next ranked name, while a null entry ends the walk. With fr = "",
    // en = null and a default of "Hello", ranked fr then en, fr is passed over, en stops the loop
    // and "Hello" is returned.
    if (text.empty()) continue;
    return marked(text, kMarkMatched, markValues);
  }
  // If no name was ranked the answer is null; the default value is tried only after at least one
  // ranked name gave no text.
  if (ordered == 0) return nullptr;
  return marked(listDefaultValue(db, *this).get(), kMarkDefault, markValues);
}

Ref<KRStringRef> LocalizedString::getDefaultValueUnsafely(_QBDatabase* db) const {
  return getDefaultValueUnsafely(db, marking());
}

Ref<KRStringRef> LocalizedString::getDefaultValueUnsafely(_QBDatabase* db, bool markValues) const {
  QB_REQUIRE_DB(db);
  if (isSingleForm()) {
    Ref<KRStringRef> text = storedString(db->store(), values);
    return marked(text.get(), isDefaultOnly() ? kMarkSingleDefaultOnly : kMarkSingleAllEqual, markValues);
  }
  return marked(listDefaultValue(db, *this).get(), kMarkDefault, markValues);
}

Ref<KRDictionaryRef> LocalizedString::getAllUnsafeLocalizations(_QBDatabase* db, KRStringRef fallback,
                                                                bool* outDefaultOnly, bool* outAllValuesEqual) const {
  return getAllUnsafeLocalizations(db, fallback, outDefaultOnly, outAllValuesEqual, marking());
}

Ref<KRDictionaryRef> LocalizedString::getAllUnsafeLocalizations(_QBDatabase* db, KRStringRef fallback,
                                                                bool* outDefaultOnly, bool* outAllValuesEqual,
                                                                bool markValues) const {
  QB_REQUIRE_DB(db);
  // The flags are written before anything can fail, so they are valid even when the result is
  // null.
  if (outDefaultOnly) *outDefaultOnly = isDefaultOnly();
  if (outAllValuesEqual) *outAllValuesEqual = isSingleForm();
  Ref<KRMutableDictionaryRef> result = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  if (isSingleForm()) {
    Ref<KRStringRef> text = storedString(db->store(), values);
    if (!text) return nullptr;
    Ref<KRStringRef> shown = marked(text.get(), isDefaultOnly() ? kMarkSingleDefaultOnly : kMarkSingleAllEqual, markValues);
    // The entry goes under the reserved key whatever name the unit stores, so callers find the
    // shared value in one known place.
    KRDictionarySetValue(result.get(), kQBDefaultLocalizedValueKey, shown.get());
    return result;
  }

  std::vector<Ref<KRStringRef>> names, texts;
  Boolean hadNull = false;
  if (!localizations || !values) return nullptr;
  _QBDatabaseGetStringArrayWithNullValues(db, localizations, &names, &hadNull);
  _QBDatabaseGetStringArrayWithNullValues(db, values, &texts, &hadNull);
  // Entries are paired by index, so lists of different lengths cannot be matched up.
  if (names.size() != texts.size()) return nullptr;
  Ref<KRStringRef> defaultValue;
  // The default is found in a pass of its own because the reserved key can stand anywhere in the
  // list, and entries before it may need its text.
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] && KREqual(names[i].get(), kQBDefaultLocalizedValueKey)) defaultValue = texts[i];

  for (size_t i = 0; i < names.size(); ++i) {
    if (!names[i]) continue;
    // With fr = null and a default of "Hi", fr shows "Hi" when fallback is null and "?" when
    // fallback is "?".
    KRStringRef text = texts[i] ? texts[i].get() : fallback ? fallback : defaultValue.get();
    if (!markValues) {
      if (text) KRDictionarySetValue(result.get(), names[i].get(), text);
      continue;
    }
    // Marked: where each shown value comes from.
    Ref<KRStringRef> shown;
    if (KREqual(names[i].get(), kQBDefaultLocalizedValueKey))
      shown = marked(defaultValue.get(), kMarkReservedKey, true);
    else if (texts[i])
      shown = marked(texts[i].get(), kMarkMatched, true);
    else
      shown = marked(defaultValue.get(), kMarkDefault, true);
    if (shown) KRDictionarySetValue(result.get(), names[i].get(), shown.get());
  }
  return result;
}

namespace {

// The other tables reach localized strings through their contract.
void installLocalizedStringServices() {
  LocalizedStringServices bodies = Hooks<LocalizedStringServices>::get();
  bodies.Remove = [](_QBDatabase* db, _QBLocalizedStringID unit) {
    if (db) LocalizedString::Remove(db, unit);
  };
  bodies.localizeUnsafely = [](_QBDatabase* db, _QBLocalizedStringID unit) -> KRStringRef {
    const LocalizedString* data = db ? LocalizedString::Get(db, unit) : nullptr;
    return data ? data->localizeUnsafely(db, nullptr).leak() : nullptr;
  };
  Hooks<LocalizedStringServices>::install(bodies);
}

}  // namespace

Ref<KRArrayRef> LocalizedString::getBundleLocs(_QBDatabase* db) const {
  QB_REQUIRE_DB(db);
  // For units built by Create, the list includes the reserved key among the localization names.
  if (!isSingleForm()) return kr::adopt(_QBDatabaseGetStringArray(db, localizations));
  Ref<KRStringRef> name = storedString(db->store(), localizations);
  if (!name) return nullptr;
  const void* one[] = {name.get()};
  return kr::adopt(KRArrayCreate(nullptr, one, 1, &kKRTypeArrayCallBacks));
}

}  // namespace Quaybell

void Quaybell::Installation::installLocalizedString() {
  Quaybell::installLocalizedStringServices();
}
