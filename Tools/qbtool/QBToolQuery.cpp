#include "QBToolQuery.h"

#include "Kelvane/Kelvane.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/binding/QBDefaultHandlerQueries.h"

#include <filesystem>
#include <system_error>

namespace qbtool {

namespace {

namespace fs = std::filesystem;

// Roles of an ordinary open: viewer, editor or shell.
constexpr QBRolesMask kOpenRoles = 0xE;

std::string pathOf(KRURLRef url) {
  uint8_t buffer[4096];
  if (!url || !KRURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer)) return "(no path)";
  return reinterpret_cast<const char*>(buffer);
}

// The item as a URL: an existing file or folder by its absolute path, else
// the text itself when it has a scheme. None otherwise.
kr::Ref<KRURLRef> urlForItem(const std::string& item) {
  std::error_code error;
  if (fs::exists(item, error)) {
    const std::string text = fs::absolute(item, error).lexically_normal().string();
    return kr::adopt(KRURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const uint8_t*>(text.data()), KRIndex(text.size()), fs::is_directory(item, error)));
  }
  if (item.find(':') == std::string::npos) return nullptr;
  return kr::adopt(KRURLCreateWithString(nullptr, kr::makeString(item).get(), nullptr));
}

std::string describe(const RZError* error) {
  if (!error) return "no application";
  return "status " + std::to_string(error->code());
}

}  // namespace

int queryItems(const std::vector<std::string>& items, std::string& out, std::string& err) {
  int result = 0;
  for (const std::string& item : items) {
    kr::Ref<KRURLRef> url = urlForItem(item);
    if (!url) {
      err += "cannot query " + item + ": no such file or folder, and no URL\n";
      result = 1;
      continue;
    }
    out += "== " + item + " ==\n";
    kr::Ref<const RZError> error;
    kr::Ref<KRURLRef> best = kr::adopt(QBCopyDefaultApplicationURLForURL(url.get(), kOpenRoles, &error));
    if (!best) {
      out += "default: none (" + describe(error.get()) + ")\n";
      result = 1;
      err += "nothing opens " + item + "\n";
      continue;
    }
    out += "default: " + pathOf(best.get()) + "\n";
    kr::Ref<KRArrayRef> all = kr::adopt(QBCopyApplicationURLsForURL(url.get(), kOpenRoles));
    for (KRIndex i = 0, n = all ? KRArrayGetCount(all.get()) : 0; i < n; ++i)
      out += "can open: " + pathOf(static_cast<KRURLRef>(KRArrayGetValueAtIndex(all.get(), i))) + "\n";
  }
  return result;
}

}  // namespace qbtool
