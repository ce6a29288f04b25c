/*
 * Carries out the commands that change or report what the database holds: unregistering a bundle,
 * removing, setting or showing a default handler, waiting for a save, and printing the daemon's
 * status. Each function appends its result to out and returns an exit code; the failures of the
 * first three kinds go to err. A change and its save are separate steps: unregisterBundle and
 * defaultHandler do not wait, so waitUntilSaved is to be called after they succeed.
 */
#include "QBToolModify.h"
#include "QBToolText.h"

#include "QBToolItems.h"
#include "QBToolJSON.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "Kelvane/Kelvane.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/binding/QBDefaultHandlerQueries.h"
#include "Quaybell/binding/QBHandlerChange.h"
#include "Quaybell/daemon/QBDaemonClientRequests.h"
#include "Quaybell/database/QBDReadServiceClient.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/registration/QBUnregistration.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/types/JWTypeFunctions.h"

namespace qbtool {

namespace {

namespace fs = std::filesystem;

// Appends one line and returns 1, so that a caller can report and leave in a single return
// statement.
int failed(std::string& err, const std::string& what, OSStatus status) {
  err += what + ": " + Quaybell::statusInWords(status) + "\n";
  return 1;
}

// What a target of `default` names: a content type or a URL scheme, by
// the name the database keeps it under.
struct Target {
  std::string name;
  bool contentType = false;
};

// "x-scheme-handler/<scheme>" and a name without "." or "/" are schemes; a
// MIME type is its declared type; a name with a "." is a content type.
std::optional<Target> targetNamed(const std::string& text, std::string& err) {
  // Tried first because the prefixed form would also pass isMIMEType. It is also the way to name a
  // scheme with a dot: "x-scheme-handler/a.b" is the scheme "a.b", plain "a.b" a content type.
  std::optional<std::string> scheme = schemeOfSchemeHandler(text);
  if (!scheme && isMIMEType(text)) {
    kr::Ref<KRStringRef> type = typeOfMIMEType(text);
    // typeOfMIMEType can answer with a dynamic identifier for a MIME type nobody declares; such a
    // target is refused.
    if (!type || !JWTypeIsDeclared(type.get())) {
      err += "no type has the MIME type " + text + "\n";
      return std::nullopt;
    }
    return Target{std::string(kr::utf8(type.get())), true};
  }
  // The name is taken as it stands, without asking whether such a type is declared.
  if (!scheme && text.find('.') != std::string::npos) return Target{text, true};
  if (!scheme) scheme = text;
  // Covers both the prefixed form and a plain word: "http" passes, while "x-scheme-handler/"
  // leaves an empty scheme and is refused.
  if (!isURLScheme(*scheme)) {
    err += text + " is no content type and no URL scheme: a scheme is a letter, then letters, digits, \"+\", \"-\" or \".\"\n";
    return std::nullopt;
  }
  return Target{*scheme, false};
}

}  // namespace

int unregisterBundle(const std::string& named, std::string& out, std::string& err) {
  std::error_code error;
  const std::string path = bundlePathNamed(named);
  // Makes a relative path absolute and resolves links and "..", so the URL built below names the
  // real folder and not the spelling the user typed.
  const fs::path absolute = fs::weakly_canonical(fs::absolute(path, error), error);
  if (error || !fs::exists(absolute, error)) {
    err += "cannot unregister " + shown(named) + ": " + noSuchBundle(named) + "\n";
    return 1;
  }
  const std::string text = absolute.string();
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const uint8_t*>(text.data()), KRIndex(text.size()), fs::is_directory(absolute)));
  if (const OSStatus status = _QBUnregisterURL(url.get())) return failed(err, "cannot unregister " + shown(path), status);
  out += "unregistered " + shown(text) + "\n";
  return 0;
}

// One of three actions is chosen in this order: remove, set when bundleIdentifier is not empty,
// else show. With remove, a given identifier is ignored; json affects the showing alone.
int defaultHandler(const std::string& text, const std::string& bundleIdentifier, bool remove, std::string& out,
                   std::string& err, bool json) {
  const std::optional<Target> named = targetNamed(text, err);
  if (!named) return 1;
  const std::string& target = named->name;
  kr::Ref<KRStringRef> name = kr::makeString(target);
  const bool type = named->contentType;
  if (remove) {
    const OSStatus status =
        type ? _QBRemoveDefaultRoleHandlerForContentType(name.get(), kQBRolesAll) : _QBRemoveSchemeHandler(name.get());
    if (status) return failed(err, "cannot remove the handler of " + shown(target), status);
    out += shown(target) + ": removed\n";
    return 0;
  }
  if (!bundleIdentifier.empty()) {
    kr::Ref<KRStringRef> handler = kr::makeString(bundleIdentifier);
    // Only a registered application can handle anything: a word that is no
    // bundle identifier (an option, a path) would be stored and never read.
    if (!QBApplicationRecord::initWithBundleIdentifier(handler.get(), false, nullptr)) {
      err += "cannot set the handler of " + target + ": " + bundleIdentifier +
             " is not the bundle identifier of a registered application\n";
      return 1;
    }
    const OSStatus status =
        type ? _QBSetContentTypeHandler(name.get(), kQBRolesAll, handler.get(), _kQBVersionNumberNull)
             : _QBSetSchemeHandler(name.get(), handler.get(), true, _kQBVersionNumberNull);
    if (status) return failed(err, "cannot set the handler of " + shown(target), status);
    out += shown(target) + ": " + shown(bundleIdentifier) + "\n";
    return 0;
  }
  // Having no handler is an answer and not a failure: it is written as none, or as null in JSON,
  // and the result is still 0.
  kr::Ref<KRStringRef> handler = kr::adopt(type ? QBCopyDefaultRoleHandlerForContentType(name.get(), kQBRolesAll)
                                                : QBCopyDefaultHandlerForURLScheme(name.get()));
  // The JSON form uses jsonString instead of shown, as it needs JSON's own escaping. The scheme
  // "http" without a handler gives {"target": "http", "kind": "scheme", "handler": null}.
  if (json)
    out += "{\"target\": " + jsonString(target) + ", \"kind\": " + (type ? "\"content-type\"" : "\"scheme\"") +
           ", \"handler\": " + (handler ? jsonString(std::string(kr::utf8(handler.get()))) : std::string("null")) + "}\n";
  else
    out += shown(target) + ": " + (handler ? shown(handler.get()) : std::string("none")) + "\n";
  return 0;
}

// A failure here does not undo the change; it says that the save was not confirmed within
// kSaveWaitLimit or went wrong.
int waitUntilSaved(std::string& err) {
  const OSStatus status = _QBWaitUntilChangesAreSaved(kSaveWaitLimit);
  if (status == 0) return 0;
  err += "the change is made but not saved: " + Quaybell::statusInWords(status) + "\n";
  return 1;
}

// The exit code carries the state for scripts. The error parameter has no name because a missing
// answer is reported in out.
int printStatus(std::string& out, std::string&) {
  // Start at zero so that the line below has defined values to print even if the call fills in
  // nothing.
  uint32_t status = 0;
  uint64_t seeded = 0, total = 0;
  const bool answered = _QBCopyServerStatusAndSeedingProgress(&status, &seeded, &total);
  char word[16];
  // The longest text is "0x" and eight digits, which with the terminator takes 11 of the 16 bytes.
  std::snprintf(word, sizeof word, "0x%x", status);
  out += std::string("status ") + word;
  if (!answered) out += " (no answer)";
  const struct {
    uint32_t bit;
    const char* name;
  } flags[] = {{0x80, "seeding"}, {0x100, "seeded"}, {0x400, "manual-rebuild"}};
  // Several names can follow one status: 0x180 prints "status 0x180 seeding seeded". A bit that is
  // not in the table shows in the hexadecimal number alone.
  for (const auto& flag : flags)
    if (status & flag.bit) out += std::string(" ") + flag.name;
  // While it seeds: the items registered or tried, of those found so far.
  if (status & 0x80) out += " " + std::to_string(seeded) + "/" + std::to_string(total);
  out += "\n";
  // Tested before the seeding bit, so without an answer the result does not depend on what status
  // holds.
  if (!answered) return kStatusAbsent;
  return (status & 0x80) ? kStatusSeeding : kStatusRunning;
}

}  // namespace qbtool
