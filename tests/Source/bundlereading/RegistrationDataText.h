// RegistrationDataText.h — a registration dictionary as stable text for
// golden files: keys sorted, one value per line, slices by CPU type and
// subtype, data and objects by kind only, code-directory hashes as <CDHASH>.
// The plug-in dictionaries ("_QBBundlePlugins") are plug-in registration's
// output and are left out here.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZObject.h"
#include "Support/BundleFixtureValues.h"
#include "base/QBSliceInfo.h"

namespace qbtest {

// Declared ahead because this function and appendRegistrationDictionary call each other. The
// default for hashes belongs here only, as C++ does not allow it to be repeated in the definition.
inline void appendRegistrationValue(std::string& out, KRTypeRef value, int depth, bool hashes = false);

inline void appendRegistrationIndent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

// Starts at the current position and ends without a newline, so the caller places the key before
// it and the line break after. At depth 0, a single entry n of 3 gives an opening brace, a line "
// n = 3" and a closing brace.
inline void appendRegistrationDictionary(std::string& out, KRDictionaryRef dictionary, int depth) {
  const KRIndex count = KRDictionaryGetCount(dictionary);
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  KRDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  std::vector<std::pair<std::string, KRTypeRef>> entries;
  for (size_t i = 0; i < keys.size(); ++i) entries.emplace_back(textOf(keys[i]), values[i]);
  // The dictionary promises no order for its keys, so sorting by their text is what keeps the
  // output comparable between runs.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out += "{\n";
  for (const auto& [key, value] : entries) {
    // Skipped at the outermost level only; the same key inside a nested dictionary is still
    // written.
    if (depth == 0 && key == "_QBBundlePlugins") continue;
    appendRegistrationIndent(out, depth + 1);
    out += key + " = ";
    // The flag follows the value into arrays, but a nested dictionary decides it afresh from each
    // of its own keys.
    appendRegistrationValue(out, value, depth + 1, key == "cdhashes");
    out += "\n";
  }
  appendRegistrationIndent(out, depth);
  out += "}";
}

inline void appendRegistrationValue(std::string& out, KRTypeRef value, int depth, bool hashes) {
  if (!value) {
    out += "(none)";
    return;
  }
  const KRTypeID type = KRGetTypeID(value);
  // Quotes keep the string "300" apart from the number 300. The flag affects strings only; other
  // kinds under cdhashes print as usual.
  if (type == KRStringGetTypeID()) {
    out += hashes ? "<CDHASH>" : "\"" + textOf(value) + "\"";
  } else if (type == KRBooleanGetTypeID()) {
    out += KRBooleanGetValue(static_cast<KRBooleanRef>(value)) ? "true" : "false";
  } else if (type == KRNumberGetTypeID()) {
    // The conversion's result is ignored, so the zero gives the variable a defined value should
    // nothing be stored.
    long long number = 0;
    (void)KRNumberGetValue(static_cast<KRNumberRef>(value), kKRNumberLongLongType, &number);
    out += std::to_string(number);
  } else if (type == KRDataGetTypeID()) {
    out += "<data>";
  } else if (type == KRURLGetTypeID()) {
    out += "url(" + pathOf(static_cast<KRURLRef>(value)) + ")";
  } else if (type == KRArrayGetTypeID()) {
    auto array = static_cast<KRArrayRef>(value);
    out += "(\n";
    // Elements keep their stored order, so a change of order shows up in the text.
    for (KRIndex i = 0, n = KRArrayGetCount(array); i < n; ++i) {
      appendRegistrationIndent(out, depth + 1);
      appendRegistrationValue(out, KRArrayGetValueAtIndex(array, i), depth + 1, hashes);
      out += "\n";
    }
    appendRegistrationIndent(out, depth);
    out += ")";
  } else if (type == KRDictionaryGetTypeID()) {
    appendRegistrationDictionary(out, static_cast<KRDictionaryRef>(value), depth);
  } else if (const QBSliceInfo* slice = rz::cast<QBSliceInfo>(static_cast<const kr::Object*>(value))) {
    // The longest text is 29 characters: 8 for the opening, 8 hex digits, a slash, 11 for a signed
    // subtype and the bracket. A type of 16 with subtype 3 reads slice(0x10/3).
    char text[48];
    std::snprintf(text, sizeof text, "slice(0x%x/%d)", static_cast<unsigned>(slice->type()), slice->subtype());
    out += text;
  } else {
    kr::Ref<KRStringRef> name = kr::adopt(KRCopyTypeIDDescription(type));
    out += "<" + textOf(name.get()) + ">";
  }
}

// The whole dictionary, "(none)" for none.
inline std::string registrationDataText(KRDictionaryRef dictionary) {
  std::string out;
  // Handled before the call because appendRegistrationDictionary counts the entries without a null
  // check.
  if (!dictionary) return "(none)\n";
  appendRegistrationDictionary(out, dictionary, 0);
  return out + "\n";
}

}  // namespace qbtest
