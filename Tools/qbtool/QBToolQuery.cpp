/*
 * Answers which applications open an item and what type it has. queryItems resolves the item
 * through itemNamed to a URL or a content type and asks the matching library functions, first for
 * the default application, then for the full list. printTypes prefers the type an existing file's
 * attributes give and falls back on the file name. Both carry on after an item that fails and keep
 * the failure in the return value; for JSON they collect objects in a string and wrap it in an
 * array at the end.
 */
#include "QBToolQuery.h"
#include "QBToolText.h"

#include "QBToolItems.h"
#include "QBToolJSON.h"

#include "Kelvane/Kelvane.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/binding/QBDefaultHandlerQueries.h"
#include "Quaybell/tables/QBItemFunctions.h"
#include "Quaybell/tables/QBNodeAttributes.h"
#include "Quaybell/types/JWTypeConstants.h"
#include "Quaybell/types/JWTypeFunctions.h"

#include <filesystem>
#include <system_error>

namespace qbtool {

namespace {

namespace fs = std::filesystem;

// Roles of an ordinary open: viewer, editor or shell.
constexpr QBRolesMask kOpenRoles = 0xE;

// A null URL, or a path that does not fit the buffer, becomes a placeholder text, so callers need
// no failure case.
std::string pathOf(KRURLRef url) {
  uint8_t buffer[4096];
  if (!url || !KRURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer)) return "(no path)";
  return reinterpret_cast<const char*>(buffer);
}

// An application as printed in text: its bundle identifier and its path.
std::string shownApplication(KRURLRef url) { return shown(bundleIdentifierAt(url)) + " " + shown(pathOf(url)); }

std::string describe(const RZError* error) {
  if (!error) return "no application";
  return shown(Quaybell::statusInWords(_QBGetOSStatusFromRZError(error), error));
}

}  // namespace

// Existence is tested before the colon, so an existing file named "a:b" becomes a file URL;
// without such a file the same text is parsed as a URL.
kr::Ref<KRURLRef> urlForItem(const std::string& item) {
  std::error_code error;
  if (fs::exists(item, error)) {
    // Normalising works on the text alone and follows no symbolic links: "/a/./b/../c" becomes
    // "/a/c".
    const std::string text = fs::absolute(item, error).lexically_normal().string();
    return kr::adopt(KRURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const uint8_t*>(text.data()), KRIndex(text.size()), fs::is_directory(item, error)));
  }
  if (item.find(':') == std::string::npos) return nullptr;
  return kr::adopt(KRURLCreateWithString(nullptr, kr::makeString(item).get(), nullptr));
}

int queryItems(const std::vector<std::string>& items, std::string& out, std::string& err, bool json) {
  int result = 0;
  std::string objects;
  for (const std::string& item : items) {
    const std::optional<Item> named = itemNamed(item);
    if (!named || (!named->url && !named->contentType)) {
      err += "cannot query " + shown(item) + ": no such file or folder, and no URL, scheme, MIME type, type or file name\n";
      result = 1;
      continue;
    }
    kr::Ref<const RZError> error;
    kr::Ref<KRURLRef> best =
        kr::adopt(named->url ? QBCopyDefaultApplicationURLForURL(named->url.get(), kOpenRoles, &error)
                             : QBCopyDefaultApplicationURLForContentType(named->contentType.get(), kOpenRoles, &error));
    // An item that was resolved but has no default still gets its JSON object, with null and an
    // empty list; one that could not be resolved at all gets only its error line.
    if (!best) {
      result = 1;
      err += "nothing opens " + shown(item) + "\n";
      // The separator goes in front of every object but the first, so skipped items leave no stray
      // comma.
      if (json) objects += std::string(objects.empty() ? "" : ",\n") + " {\"item\": " + jsonString(item) +
                           ", \"default\": null, \"applications\": []}";
      else out += "== " + shown(item) + " ==\ndefault: none (" + describe(error.get()) + ")\n";
      continue;
    }
    // Must take the same branch as the default lookup above, since only the chosen one of `url`
    // and `contentType` is known to be set.
    kr::Ref<KRArrayRef> all =
        kr::adopt(named->url ? QBCopyApplicationURLsForURL(named->url.get(), kOpenRoles)
                             : _QBCopyApplicationURLsForContentType(named->contentType.get(), kOpenRoles, nullptr));
    std::string block = "== " + shown(item) + " ==\ndefault: " + shownApplication(best.get()) + "\n", list;
    // A null array counts as empty, which leaves the block with its default line alone.
    for (KRIndex i = 0, n = all ? KRArrayGetCount(all.get()) : 0; i < n; ++i) {
      const auto application = static_cast<KRURLRef>(KRArrayGetValueAtIndex(all.get(), i));
      block += "can open: " + shownApplication(application) + "\n";
      list += (i ? ", " : "") + jsonString(pathOf(application));
    }
    if (json) objects += std::string(objects.empty() ? "" : ",\n") + " {\"item\": " + jsonString(item) +
                         ", \"default\": " + jsonString(pathOf(best.get())) + ", \"applications\": [" + list + "]}";
    else out += block;
  }
  if (json) out += objects.empty() ? "[]\n" : "[\n" + objects + "\n]\n";
  return result;
}

int printTypes(const std::vector<std::string>& items, std::string& out, std::string& err, bool json) {
  int result = 0;
  std::string objects;
  for (const std::string& item : items) {
    kr::Ref<KRStringRef> type;
    std::error_code error;
    // A file's own item attribute where the item properties answer it, else
    // the type of its name's extension (as a regular file's type is found).
    if (fs::exists(item, error)) {
      // A failure at any step here leaves `type` null and is not reported; the file name then
      // decides.
      kr::Ref<KRURLRef> url = urlForItem(item);
      FSRef ref;
      KRTypeRef value = nullptr;
      if (url && KRURLGetFSRef(url.get(), &ref) &&
          QBCopyItemAttribute(&ref, kOpenRoles, kQBItemContentType, &value) == 0 && value)
        type = kr::adopt(static_cast<KRStringRef>(value));
    }
    // Reached for a name that is no file as well as for a file whose attributes gave no type.
    if (!type) type = typeOfFileName(item);
    if (!type) {
      err += "no type for " + shown(item) + "\n";
      result = 1;
      continue;
    }
    const std::string identifier(kr::utf8(type.get()));
    kr::Ref<KRStringRef> mime = kr::adopt(JWTypeCopyPreferredTagWithClass(type.get(), kJWTagClassMIMEType));
    const std::string mimeType = mime ? std::string(kr::utf8(mime.get())) : std::string();
    if (json)
      objects += std::string(objects.empty() ? "" : ",\n") + " {\"item\": " + jsonString(item) + ", \"type\": " +
                 jsonString(identifier) + ", \"mime-type\": " + (mime ? jsonString(mimeType) : std::string("null")) + "}";
    else
      out += shown(item) + ": " + shown(identifier) + (mime ? " (" + shown(mimeType) + ")" : std::string()) + "\n";
  }
  // Items without a type have no object, so the array can be shorter than `items`, down to "[]".
  if (json) out += objects.empty() ? "[]\n" : "[\n" + objects + "\n]\n";
  return result;
}

}  // namespace qbtool
