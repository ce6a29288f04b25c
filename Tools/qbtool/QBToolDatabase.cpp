#include "QBToolDatabase.h"
#include "QBToolLog.h"
#include "QBToolText.h"

#include "Kelvane/Kelvane.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/session/QBSessionProtocol.h"
#include "DWQ/DWQServiceFolder.h"

#include <unistd.h>

#include <cstdlib>

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace qbtool {

int reachDatabase(std::string& err) {
  __QBDefaultsGetSharedInstance()->disallowClientSideDatabaseCreation();
  QBContext context;
  kr::Ref<const RZError> error;
  // The library's lines of the wait for a daemon say what this line says.
  HeldLog held;
  if (_QBContextInitReturningError(&context, &error) && context.db) {
    _QBContextDestroy(&context);
    return 0;
  }
  if (_QBGetOSStatusFromRZError(error.get()) == kQBServerCommunicationError) held.discard();
  const OSStatus status = _QBGetOSStatusFromRZError(error.get());
  err += "cannot open the database: " +
         (status == kQBServerCommunicationError ? "the database daemon qbd does not answer at " + databaseSocket()
                                                : std::string("the database cannot be had")) +
         " (" + Quaybell::statusInWords(status) + ")\n";
  return 1;
}

namespace {

std::string socketOf(const std::string& service) {
  return dwq::userServiceLocation(::getuid()).folder + "/" + dwq::serviceFileName(service);
}

std::string sessionServiceName() {
  const char* configured = std::getenv(kQBSessionServiceNameVariable);
  return configured && *configured ? configured : kQBSessionServiceName;
}

}  // namespace

std::string databaseSocket() {
  kr::Ref<KRStringRef> name = __QBDefaultsGetSharedInstance()->serviceNameForConnectionType(kQBConnectionTypeMapDB);
  return socketOf(name ? std::string(kr::utf8(name.get())) : std::string());
}

std::string sessionSocket() { return socketOf(sessionServiceName()); }


namespace {

// A null string gives an empty one. The characters are copied, so the result does not depend on s
// staying alive.
std::string text(KRStringRef s) {
  if (!s) return {};
  std::string_view v = kr::utf8(s);
  return std::string(v);
}

// Takes over the caller's reference and releases it on return, so it is for the results of Copy
// and Create calls. A string that is only borrowed, such as the one from KRURLGetString, goes
// through text instead.
std::string adoptText(KRStringRef s) {
  kr::Ref<KRStringRef> owned = kr::Ref<KRStringRef>::adopt(s);
  return text(owned.get());
}

// The error's status in words, and its reason.
std::string describeError(const RZError* error) {
  return shown(Quaybell::statusInWords(_QBGetOSStatusFromRZError(error), error));
}

// A fixed-size, NUL-terminated header field as text.
template <size_t N>
std::string field(const char (&bytes)[N]) {
  // The bound of N comes first, so a field filled to its last byte without a NUL is not read past
  // its end.
  size_t n = 0;
  while (n < N && bytes[n]) ++n;
  return std::string(bytes, n);
}

// An empty value prints as "-", which lets callers pass an empty string for a fact that is absent.
void line(std::string& out, const char* name, const std::string& value) {
  out += name;
  out += ": ";
  out += value.empty() ? "-" : value;
  out += '\n';
}

}  // namespace

int printDatabase(const std::string& path, std::string& out, std::string& err) {
  QBContext context;
  kr::Ref<const RZError> error;
  const bool opened = path.empty() ? _QBContextInitReturningError(&context, &error)
                                   : _QBContextInitWithPath(&context, kr::makeString(path).get(), &error);
  // Worked out before the result is tested, because the error message names the location too.
  std::string where = path;
  if (path.empty()) {
    kr::Ref<KRURLRef> url = __QBDefaultsGetSharedInstance()->databaseStoreFileURL();
    if (url) where = text(KRURLGetString(url.get()));
  }
  if (!opened || !context.db) {
    err = "cannot open the database" + (where.empty() ? std::string() : " at " + where) + ": " +
          describeError(error.get());
    return 1;
  }
  // A database read from a store file has the file's node; one built in
  // memory (a process without a daemon) has none.
  if (!path.empty())
    where = "file://" + path;
  else if (!_QBDatabaseGetNode(context.db.get()))
    where = "(built in memory by this process)";
  const QBDBHeader header = _QBDatabaseGetHeader(context.db.get());
  char number[64];
  line(out, "store", where);
  std::snprintf(number, sizeof number, "%" PRIu32, header.schemaVersion);
  line(out, "schema version", number);
  std::snprintf(number, sizeof number, "%" PRIu64, header.sequenceNumber);
  line(out, "sequence number", number);
  line(out, "seeded", _QBDatabaseIsSeeded(context.db.get()) ? "yes" : "no");
  line(out, "seeded system version", adoptText(_QBVersionNumberCopyStringRepresentation(header.seededSystemVersion)));
  line(out, "seeded build", field(header.seededBuild));
  line(out, "seeded model", field(header.seededModelCode));
  kr::Ref<KRUUIDRef> guid = kr::Ref<KRUUIDRef>::adopt(_QBDatabaseCopyCacheGUID(context.db.get()));
  line(out, "lineage", guid ? adoptText(KRUUIDCreateString(nullptr, guid.get())) : std::string());
  // Starts empty, so a creation time that is zero, negative or not convertible prints as "-".
  char date[64] = "";
  const time_t made = static_cast<time_t>(header.dateInitialised);
  struct tm parts;
  if (header.dateInitialised > 0 && gmtime_r(&made, &parts)) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &parts);
  line(out, "created", date);
  std::snprintf(number, sizeof number, "0x%" PRIx64, header.flags);
  line(out, "change flags", number);
  _QBContextDestroy(&context);
  return 0;
}

}  // namespace qbtool
