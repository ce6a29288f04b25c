// The URL additions: single rewrites, media-store patterns and the office
// suite's shared-document links.
#include "open/QBURLOverrideAdditions.h"

#include <vector>

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "base/QBPlatformQueries.h"
#include "open/QBURLOverrideFunctions.h"

namespace Quaybell::URLOverrides {

namespace {

// Rewrites single URLs, matches URLs against media-store patterns, and reads application and
// document names out of the office suite's links. The rewrite entry points share single(), which
// parses the URL into a State and hands that to one rewrite function. The suite's name functions
// work on the fragment parts from fragmentParts(), which turns away other URLs through
// isQuilleryURL(). The feature flag read here stops the rewrites and the pattern matching, but not
// the suite functions.
bool disabled() { return platform::featureFlagEnabled("Quaybell", "disable_url_overrides"); }

kr::Ref<KRURLRef> single(KRURLRef url, kr::Ref<KRURLRef> (*rewrite)(const State*), bool webOnly) {
  if (!url || disabled()) return nullptr;
  State state(url, true);
  // With webOnly false, a valid URL of another scheme still reaches the rewrite function.
  if (!state.valid() || (webOnly && !state.isHTTP && !state.isHTTPS)) return nullptr;
  return rewrite(&state);
}

// The fragment split at "/" (empty parts kept, as the suite writes them).
std::vector<std::string_view> fragmentParts(KRURLRef url) {
  // The parts are views into the URL's string, so a caller must keep url alive while it uses them.
  std::vector<std::string_view> parts;
  if (!isQuilleryURL(url)) return parts;
  // The fragment is a view into the URL's own string, which outlives the State.
  State state(url, true);
  std::optional<std::string_view> fragment = state.fragment();
  if (!fragment || fragment->empty()) return parts;
  // A part is pushed before the end test, so a fragment that is not empty gives at least one:
  // "scribe/ab//Plan" gives "scribe", "ab", "" and "Plan", and a trailing slash gives a last empty
  // part.
  size_t begin = 0;
  for (;;) {
    const size_t slash = fragment->find('/', begin);
    parts.push_back(fragment->substr(begin, slash == fragment->npos ? fragment->npos : slash - begin));
    if (slash == fragment->npos) break;
    begin = slash + 1;
  }
  return parts;
}

std::string unescaped(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Needs two more characters after the percent sign. A cut-off or malformed escape such as "%2"
    // or "%zz" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = digit(text[i + 1]), low = digit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // For "%20" this is 2 * 16 + 0 = 32, a space. The i += 2 below and the loop's own step
        // together pass all three characters.
        out.push_back(char(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The suite's applications: key (lower case) and bundle identifier.
constexpr std::pair<std::string_view, const char*> kSuite[] = {
    {"scribe", "com.orvane.quillery.Scribe"},
    {"podium", "com.orvane.quillery.Podium"},
    {"ledger", "com.orvane.quillery.Ledger"},
};

}  // namespace

kr::Ref<KRURLRef> wyqURL(KRURLRef url) { return single(url, &Functions::wyqURL, true); }
kr::Ref<KRURLRef> zorvURL(KRURLRef url) { return single(url, &Functions::zorvURL, true); }
kr::Ref<KRURLRef> MelodeckStoreURL(KRURLRef url) { return single(url, &Functions::MelodeckStoreURL, true); }
kr::Ref<KRURLRef> NimbrelEmailPrefsURL(KRURLRef url) { return single(url, &Functions::NimbrelEmailPrefsURL, false); }
kr::Ref<KRURLRef> slidoraLiveURL(KRURLRef url) { return single(url, &Functions::slidoraLiveURL, false); }
kr::Ref<KRURLRef> slidoraLiveURL_noFragment(KRURLRef url) {
  return single(url, &Functions::slidoraLiveURL_noFragment, false);
}

bool conformsToOverridePatternWithKey(KRURLRef url, KRStringRef key) {
  if (!url || !key || disabled()) return false;
  kr::Ref<KRURLRef> absolute = kr::adopt(KRURLCopyAbsoluteURL(url));
  KRStringRef text = absolute ? absolute->absoluteString() : nullptr;
  if (!text) return false;
  KRTypeRef pattern = nullptr;
  // Declared outside the loop so that the dictionary pattern was read from is still held when the
  // pattern is matched.
  kr::Ref<KRDictionaryRef> file;
  // The system file is read only when the cache file gives no value for the key. A cached value
  // that is not a string still ends the search, and the type check below then answers false.
  for (const char* path : {kMediaStorePatternCacheFile, kMediaStorePatternSystemFile}) {
    file = loadTrustedPatternFile(path);
    pattern = file ? KRDictionaryGetValue(file.get(), key) : nullptr;
    if (pattern) break;
  }
  if (!pattern || KRGetTypeID(pattern) != KRStringGetTypeID()) {
    QB_LOG_DEFAULT(getLog(), "No URL pattern found for key %{private}@", key);
    return false;
  }
  return patternSearchMatches(static_cast<KRStringRef>(pattern), kr::utf8(text));
}

bool isQuilleryURL(KRURLRef url) {
  if (!url) return false;
  State state(url, true);
  // An empty fragment passes here, but fragmentParts() gives no parts for it, so both name
  // functions return null.
  return (state.isHTTP || state.isHTTPS) && state.isNimbrelHost && state.pathHasCaseInsensitivePrefix("/vl") &&
         state.fragment().has_value();
}

kr::Ref<KRStringRef> QuilleryApplicationName(KRURLRef url) {
  std::vector<std::string_view> parts = fragmentParts(url);
  if (parts.empty()) return nullptr;
  const std::string_view first = parts.front();
  for (const auto& [suiteKey, bundleIdentifier] : kSuite) {
    // The comparison is case-sensitive: "Scribe" matches no key and goes straight to the
    // capitalizing below.
    if (first != suiteKey) continue;
    kr::Ref<KRStringRef> name =
        Hooks<QuilleryApplications>::get().localizedNameIfInstalled(kr::constantString(bundleIdentifier));
    // Without a name from the hook, the break leads to the capitalized key, so "podium" becomes
    // "Podium".
    if (name) return name;
    break;
  }
  // Each word capitalized.
  std::string out(first);
  // Only a space starts a new word and only ASCII letters change: "my DOC" becomes "My Doc", but
  // "a-b" becomes "A-b".
  bool start = true;
  for (char& c : out) {
    if (start && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    else if (!start && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    start = c == ' ';
  }
  return kr::makeString(out);
}

kr::Ref<KRStringRef> QuilleryDocumentName(KRURLRef url) {
  std::vector<std::string_view> parts = fragmentParts(url);
  // "scribe/ab/My%20Plan" gives "My Plan", while "scribe/ab" has too few parts and gives null.
  // Unescaping comes after the split, so a "%2F" inside the name does not act as a separator.
  if (parts.size() < 3) return nullptr;
  return kr::makeString(unescaped(parts.back()));
}

}  // namespace Quaybell::URLOverrides
