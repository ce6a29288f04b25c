#include "QBToolModify.h"

#include "QBToolJSON.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "Kelvane/Kelvane.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/binding/QBDefaultHandlerQueries.h"
#include "Quaybell/binding/QBHandlerChange.h"
#include "Quaybell/database/QBDReadServiceClient.h"
#include "Quaybell/registration/QBUnregistration.h"
#include "Quaybell/tables/QBClaimData.h"

namespace qbtool {

namespace {

namespace fs = std::filesystem;

bool isContentType(const std::string& target) { return target.find('.') != std::string::npos; }

int failed(std::string& err, const std::string& what, long status) {
  err += what + ": status " + std::to_string(status) + "\n";
  return 1;
}

}  // namespace

int unregisterBundle(const std::string& path, std::string& out, std::string& err) {
  std::error_code error;
  const fs::path absolute = fs::weakly_canonical(fs::absolute(path, error), error);
  if (error || !fs::exists(absolute, error)) {
    err += "cannot unregister " + path + ": no such file or folder\n";
    return 1;
  }
  const std::string text = absolute.string();
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const uint8_t*>(text.data()), KRIndex(text.size()), fs::is_directory(absolute)));
  if (const OSStatus status = _QBUnregisterURL(url.get())) return failed(err, "cannot unregister " + path, status);
  out += "unregistered " + text + "\n";
  return 0;
}

int defaultHandler(const std::string& target, const std::string& bundleIdentifier, bool remove, std::string& out,
                   std::string& err, bool json) {
  kr::Ref<KRStringRef> name = kr::makeString(target);
  const bool type = isContentType(target);
  if (remove) {
    const OSStatus status =
        type ? _QBRemoveDefaultRoleHandlerForContentType(name.get(), kQBRolesAll) : _QBRemoveSchemeHandler(name.get());
    if (status) return failed(err, "cannot remove the handler of " + target, status);
    out += target + ": removed\n";
    return 0;
  }
  if (!bundleIdentifier.empty()) {
    kr::Ref<KRStringRef> handler = kr::makeString(bundleIdentifier);
    const OSStatus status =
        type ? _QBSetContentTypeHandler(name.get(), kQBRolesAll, handler.get(), _kQBVersionNumberNull)
             : _QBSetSchemeHandler(name.get(), handler.get(), true, _kQBVersionNumberNull);
    if (status) return failed(err, "cannot set the handler of " + target, status);
    out += target + ": " + bundleIdentifier + "\n";
    return 0;
  }
  kr::Ref<KRStringRef> handler = kr::adopt(type ? QBCopyDefaultRoleHandlerForContentType(name.get(), kQBRolesAll)
                                                : QBCopyDefaultHandlerForURLScheme(name.get()));
  if (json)
    out += "{\"target\": " + jsonString(target) + ", \"kind\": " + (type ? "\"content-type\"" : "\"scheme\"") +
           ", \"handler\": " + (handler ? jsonString(std::string(kr::utf8(handler.get()))) : std::string("null")) + "}\n";
  else
    out += target + ": " + (handler ? std::string(kr::utf8(handler.get())) : std::string("none")) + "\n";
  return 0;
}

int printStatus(std::string& out, std::string&) {
  uint32_t status = 0;
  uint64_t seeded = 0, total = 0;
  const bool answered = _QBCopyServerStatusAndSeedingProgress(&status, &seeded, &total);
  char word[16];
  std::snprintf(word, sizeof word, "0x%x", status);
  out += std::string("status ") + word;
  if (!answered) out += " (no answer)";
  const struct {
    uint32_t bit;
    const char* name;
  } flags[] = {{0x80, "seeding"}, {0x100, "seeded"}, {0x400, "manual-rebuild"}};
  for (const auto& flag : flags)
    if (status & flag.bit) out += std::string(" ") + flag.name;
  // While it seeds: the items registered or tried, of those found so far.
  if (status & 0x80) out += " " + std::to_string(seeded) + "/" + std::to_string(total);
  out += "\n";
  return answered ? 0 : 1;
}

}  // namespace qbtool
