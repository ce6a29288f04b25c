/*
 * Works out what a word on the command line names, and gives back a URL, a content type or a
 * bundle path. The text tests (isMIMEType, isURLScheme, schemeOfSchemeHandler) look at characters
 * alone, while the type and bundle functions ask the library. itemNamed runs them in a fixed order
 * where the first match decides, and bundlePathNamed does the like for bundles, with noSuchBundle
 * wording its failure. No state is kept between calls.
 */
#include "QBToolItems.h"

#include "QBToolQuery.h"

#include "Kelvane/KRBundle.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/types/JWTypeConstants.h"
#include "Quaybell/types/JWTypeFunctions.h"

#include <filesystem>
#include <system_error>

namespace qbtool {

namespace {

bool isLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A name of a MIME type's part: a letter or digit, then up to 126 of those
// and "!#$&-^_.+".
bool isMIMEName(std::string_view name) {
  if (name.empty() || name.size() > 127 || !isLetterOrDigit(name.front())) return false;
  for (const char c : name)
    if (!isLetterOrDigit(c) && std::string_view("!#$&-^_.+").find(c) == std::string_view::npos) return false;
  return true;
}

constexpr std::string_view kSchemeHandlerPrefix = "x-scheme-handler/";

}  // namespace

// The split is at the first slash. A second one falls into the subtype, where it is not an allowed
// character, so "a/b/c" is refused.
bool isMIMEType(std::string_view text) {
  const size_t slash = text.find('/');
  return slash != std::string_view::npos && isMIMEName(text.substr(0, slash)) && isMIMEName(text.substr(slash + 1));
}

bool isURLScheme(std::string_view text) {
  if (text.empty() || !((text.front() >= 'a' && text.front() <= 'z') || (text.front() >= 'A' && text.front() <= 'Z')))
    return false;
  for (const char c : text)
    if (!isLetterOrDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// "X-Scheme-Handler/HTTP" gives "HTTP". The bare prefix gives an empty string, not nullopt, so
// callers must still check the result with isURLScheme.
std::optional<std::string> schemeOfSchemeHandler(std::string_view text) {
  if (text.size() < kSchemeHandlerPrefix.size()) return std::nullopt;
  for (size_t i = 0; i < kSchemeHandlerPrefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != kSchemeHandlerPrefix[i]) return std::nullopt;
  }
  return std::string(text.substr(kSchemeHandlerPrefix.size()));
}

kr::Ref<KRStringRef> typeOfMIMEType(std::string_view mimeType) {
  return kr::adopt(JWTypeCreatePreferredIdentifierForTag(kJWTagClassMIMEType, kr::makeString(mimeType).get(), nullptr));
}

kr::Ref<KRStringRef> typeOfFileName(std::string_view name) {
  const std::string extension = std::filesystem::path(name).extension().string();
  // The extension includes its dot, so a size below 2 means none or a lone dot: "notes." and
  // ".profile" have no type, "a.tar.gz" is looked up as "gz".
  if (extension.size() < 2) return nullptr;
  return kr::adopt(JWTypeCreatePreferredIdentifierForTag(kJWTagClassFilenameExtension,
                                                         kr::makeString(extension.substr(1)).get(), kJWTypeData));
}

std::string bundlePathNamed(const std::string& text) {
  std::error_code error;
  // An existing file wins over a registered application of the same name. The error_code overload
  // keeps a failed check from throwing.
  if (text.empty() || text.find('/') != std::string::npos || std::filesystem::exists(text, error)) return text;
  kr::Ref<KRStringRef> identifier = kr::makeString(text);
  kr::Ref<QBApplicationRecord> record =
      identifier ? QBApplicationRecord::initWithBundleIdentifier(identifier.get(), false, nullptr) : nullptr;
  kr::Ref<KRURLRef> url = record ? record->URL() : nullptr;
  uint8_t path[4096];
  // A path that does not fit the buffer counts as not found. The text then goes back unchanged,
  // and the caller's own existence check fails on it.
  if (!url || !KRURLGetFileSystemRepresentation(url.get(), true, path, sizeof path)) return text;
  return reinterpret_cast<const char*>(path);
}

std::string noSuchBundle(const std::string& text) {
  // The condition mirrors bundlePathNamed: an empty text or one with a slash is not looked up as
  // an identifier, so the message does not mention one.
  return std::string("no such file or folder") +
         (text.empty() || text.find('/') != std::string::npos
              ? ""
              : ", and no registered application of that bundle identifier");
}

std::string bundleIdentifierAt(KRURLRef url) {
  kr::Ref<KRBundleRef> bundle = kr::adopt(url ? KRBundleCreate(nullptr, url) : nullptr);
  KRStringRef identifier = bundle ? KRBundleGetIdentifier(bundle.get()) : nullptr;
  // An empty identifier counts as none. The text is copied into the result while bundle still
  // holds the object it came from.
  return identifier && KRStringGetLength(identifier) ? std::string(kr::utf8(identifier)) : std::string("-");
}

std::optional<Item> itemNamed(const std::string& text) {
  std::error_code error;
  if (std::filesystem::exists(text, error)) return Item{urlForItem(text), nullptr};
  // Must come before the MIME test, since "x-scheme-handler/http" also has the form of a MIME
  // type.
  if (std::optional<std::string> scheme = schemeOfSchemeHandler(text)) {
    // A bad scheme ends the search here instead of being tried as a MIME type.
    if (!isURLScheme(*scheme)) return std::nullopt;
    return Item{kr::adopt(KRURLCreateWithString(nullptr, kr::makeString(*scheme + ":").get(), nullptr)), nullptr};
  }
  if (isMIMEType(text)) return Item{nullptr, typeOfMIMEType(text)};
  if (text.find(':') != std::string::npos) {
    kr::Ref<KRURLRef> url = urlForItem(text);
    return url ? std::optional<Item>(Item{url, nullptr}) : std::nullopt;
  }
  kr::Ref<KRStringRef> identifier = kr::makeString(text);
  // Asked before the extension, because the last part of an identifier looks like one:
  // "public.data" would otherwise be looked up as a file with extension "data".
  const int32_t status = _JWTypeGetStatus(identifier.get());
  if (status == 1 || status == 2) return Item{nullptr, identifier};
  if (kr::Ref<KRStringRef> type = typeOfFileName(text)) return Item{nullptr, type};
  return std::nullopt;
}

}  // namespace qbtool
