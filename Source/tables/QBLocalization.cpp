// The dump hooks of localized and canonical strings.
#include "tables/QBLocalization.h"

#include <algorithm>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBDumpWriter.h"
#include "tables/QBCanonicalString.h"
#include "VXStore/VXString.h"
#include "tables/QBURLPropertyServices.h"

namespace Quaybell::Localization {

namespace {

using kr::Ref;

// Builds the summaries and dump output for localized and canonical string units. Both display
// hooks fetch the unit's record and pass its localized string to getLocalizedValuesForDisplay,
// which sorts the localizations by name, formats a line for each and highlights a lone odd value.
// The summary hooks return a single string instead. A null context or a missing record ends each
// hook with null or false before anything is written.
constexpr VXStore2::AttributedStringWriter::Colour kOddValueBackground = 0xFFD479;

_QBDatabase* databaseOf(QBContext* context) noexcept { return context ? context->db.get() : nullptr; }

Ref<KRNumberRef> number(int value) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberIntType, &value)); }

}  // namespace

KRStringRef getSummaryOfLocalizedString(QBContext* context, VXStoreTableID, VXStoreUnitID unit) {
  _QBDatabase* db = databaseOf(context);
  const LocalizedString* data = db ? LocalizedString::Get(db, unit) : nullptr;
  // leak() hands the reference to the caller, who must release the string.
  return data ? data->localizeUnsafely(db, nullptr).leak() : nullptr;
}

KRStringRef getSummaryOfCanonicalString(QBContext* context, VXStoreTableID, VXStoreUnitID unit) {
  _QBDatabase* db = databaseOf(context);
  const CanonicalString* data = db ? CanonicalString::Get(db, unit) : nullptr;
  return data ? _VXStringCopyKRString(db->store(), data->canonical) : nullptr;
}

Ref<KRArrayRef> getLocalizedValuesForDisplay(QBContext* context, const LocalizedString& localizedString,
                                             bool* outDefaultOnly, bool* outAllValuesEqual) {
  _QBDatabase* db = databaseOf(context);
  if (!db) return nullptr;
  const KRStringRef placeholder = urlPropertyServices()._QBStringLocalizer_missingLocalizationPlaceholder();
  Ref<KRDictionaryRef> all =
      localizedString.getAllUnsafeLocalizations(db, placeholder, outDefaultOnly, outAllValuesEqual);
  // Null localizations count as none, so the result is then an empty array; a null result is kept
  // for a missing database.
  const KRIndex count = all ? KRDictionaryGetCount(all) : 0;
  // Filled in parallel, so names[i] belongs to values[i]. The pointers are borrowed from the
  // dictionary, which has to stay alive until the lines are built.
  std::vector<KRTypeRef> names(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  if (count) KRDictionaryGetKeysAndValues(all, names.data(), values.data());

  // How often each value occurs: the one that occurs once while all the
  // others agree is the odd one.
  std::vector<size_t> occurrences(values.size(), 0);
  size_t distinct = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    // Each value is counted at the index where it first occurs, and later duplicates keep 0.
    // Values A, A, B give occurrences 2, 0, 1 and distinct 2, so B is the odd one.
    size_t first = i;
    for (size_t j = 0; j < i; ++j)
      if (KREqual(values[j], values[i])) {
        first = j;
        break;
      }
    if (first == i) ++distinct;
    ++occurrences[first];
  }
  KRTypeRef odd = nullptr;
  size_t onlyOnce = 0;
  for (size_t i = 0; i < values.size(); ++i)
    if (occurrences[i] == 1) {
      ++onlyOnce;
      odd = values[i];
    }
  // Two different values both occur once, so neither is odd; a single localization has nothing to
  // differ from.
  if (onlyOnce != 1 || distinct < 2) odd = nullptr;

  // Sorts indexes instead of the arrays, so names and values stay paired. The sort is stable:
  // names that differ only in case keep the dictionary's order.
  std::vector<size_t> order(names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return KRStringCompare(static_cast<KRStringRef>(names[a]), static_cast<KRStringRef>(names[b]),
                           kKRCompareCaseInsensitive) == kKRCompareLessThan;
  });

  std::vector<Ref<KRTypeRef>> lines;
  for (size_t i : order) {
    const KRStringRef name = static_cast<KRStringRef>(names[i]);
    const KRStringRef value = static_cast<KRStringRef>(values[i]);
    std::string line = "\"" + std::string(kr::utf8(name)) + "\" = ";
    // A missing localization is shown as a bare ?, which sets it apart from a real value "?",
    // printed in quotes.
    line += placeholder && KREqual(value, placeholder) ? std::string("?") : "\"" + std::string(kr::utf8(value)) + "\"";
    Ref<KRStringRef> text = kr::makeString(line);
    if (odd && KREqual(value, odd)) {
      Ref<RZMutableAttributedString> shown = RZMutableAttributedString::create();
      DumpWriter lineWriter(shown.get());
      // Keeps the array element to the text of the line, without a newline of the writer's own.
      lineWriter.setInsertsNewlines(false);
      Ref<KRNumberRef> background = number(int(kOddValueBackground));
      lineWriter.withAppliedAttribute(_VXVisualizerBackgroundColorAttributeName, background.get(),
                                      [&] { lineWriter.string(text.get()); });
      // lines holds a reference to each element, since shown and text end with this pass of the
      // loop.
      lines.emplace_back(static_cast<KRTypeRef>(static_cast<const kr::Object*>(shown.get())));
    } else {
      lines.emplace_back(static_cast<KRTypeRef>(text.get()));
    }
  }
  // The new array retains its elements through the type callbacks, so lines may release its own
  // references on return.
  std::vector<const void*> items(lines.begin(), lines.end());
  return kr::adopt(KRArrayCreate(nullptr, items.data(), KRIndex(items.size()), &kKRTypeArrayCallBacks));
}

bool displayLocalizedString(QBContext* context, VXStoreTableID, VXStoreUnitID unit, DumpWriter& writer) {
  _QBDatabase* db = databaseOf(context);
  const LocalizedString* data = db ? LocalizedString::Get(db, unit) : nullptr;
  if (!data) return false;
  // Preset, so both flags print as 0 if the call returns before filling them.
  bool defaultOnly = false, allEqual = false;
  Ref<KRArrayRef> lines = getLocalizedValuesForDisplay(context, *data, &defaultOnly, &allEqual);
  writer.number(KRSTR("default only"), number(defaultOnly).get());
  writer.number(KRSTR("all values equal"), number(allEqual).get());
  writer.array(nullptr, lines.get());
  return true;
}

bool displayCanonicalString(QBContext* context, VXStoreTableID, VXStoreUnitID unit, DumpWriter& writer) {
  _QBDatabase* db = databaseOf(context);
  const CanonicalString* data = db ? CanonicalString::Get(db, unit) : nullptr;
  if (!data) return false;
  writer.string(KRSTR("canonical"), VXStringID(data->canonical));
  // The two flags are not printed for canonical strings, so null is passed for both.
  Ref<KRArrayRef> lines = getLocalizedValuesForDisplay(context, data->getLocalizedString(), nullptr, nullptr);
  writer.array(KRSTR("localized"), lines.get());
  return true;
}

}  // namespace Quaybell::Localization
