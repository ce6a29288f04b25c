// Canonical language identifiers with ICU.
#include "Kelvane/KRLocale.h"

#include "Kelvane/KRLazyICU.h"

#include <array>
#include <string>
#include <string_view>

#include "Kelvane/KRString.h"

namespace {

// The English language names that old bundles use as localization names.
constexpr std::pair<std::string_view, std::string_view> kLegacyNames[] = {
    {"Dutch", "nl"},   {"English", "en"}, {"French", "fr"},     {"German", "de"},
    {"Italian", "it"}, {"Japanese", "ja"}, {"Spanish", "es"},   {"Portuguese", "pt"},
    {"Swedish", "sv"}, {"Danish", "da"},   {"Norwegian", "nb"}, {"Finnish", "fi"},
};

}  // namespace

// Returns null for a null, empty, overlong, malformed or undetermined identifier; otherwise ICU
// parses it as a language tag, canonicalizes it and writes it back as a tag.
KRStringRef KRLocaleCreateCanonicalLanguageIdentifierFromString(KRAllocatorRef, KRStringRef localeIdentifier) {
  if (!localeIdentifier) return nullptr;
  std::string text(kr::utf8(localeIdentifier));
  if (text.empty() || text.size() > 64) return nullptr;
  // Names are matched whole and case-sensitively before any parsing, so "English" gives "en" at
  // once.
  for (const auto& [name, tag] : kLegacyNames)
    if (text == name) return kr::makeString(tag).leak();
  // The ICU parser is given hyphens, so "en_US" is read as "en-US".
  for (char& c : text)
    if (c == '_') c = '-';
  std::array<char, ULOC_FULLNAME_CAPACITY> id{}, canonical{};
  std::array<char, ULOC_FULLNAME_CAPACITY> tag{};
  int32_t parsed = 0;
  UErrorCode error = U_ZERO_ERROR;
  uloc_forLanguageTag(text.c_str(), id.data(), int32_t(id.size()), &parsed, &error);
  // ICU can stop at an ill-formed part and still report success, so the parsed length must cover
  // the whole text.
  if (U_FAILURE(error) || parsed != int32_t(text.size()) || id[0] == 0) return nullptr;
  uloc_canonicalize(id.data(), canonical.data(), int32_t(canonical.size()), &error);
  if (U_FAILURE(error)) return nullptr;
  uloc_toLanguageTag(canonical.data(), tag.data(), int32_t(tag.size()), true, &error);
  if (U_FAILURE(error) || tag[0] == 0 || std::string_view(tag.data()) == "und") return nullptr;
  return kr::makeString(std::string_view(tag.data())).leak();
}
