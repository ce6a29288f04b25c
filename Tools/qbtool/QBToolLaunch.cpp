#include "QBToolLaunch.h"
#include "QBToolText.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "Kelvane/Kelvane.h"
#include "Ostrabase/RZError.h"
#include "QBToolDatabase.h"
#include "QBToolItems.h"
#include "QBToolLog.h"
#include "QBToolRegister.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/launch/QBLaunch.h"
#include "Quaybell/launch/QBLaunchFlags.h"
#include "Quaybell/launch/QBOpen2Options.h"
#include "Quaybell/registration/QBRegistrationEntryPoints.h"
#include "Quaybell/session/QBApplicationInformation.h"
#include "Quaybell/session/QBSessionASN.h"
#include "Quaybell/tables/QBBundleLookup.h"

namespace qbtool {

namespace {

namespace fs = std::filesystem;

kr::Ref<KRURLRef> fileURL(const std::string& path, bool directory) {
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(path.data()),
                                                           KRIndex(path.size()), directory));
}

// The serial number's two words as the launch log writes them.
std::string serialNumber(const QBLaunchPSN& psn) {
  // Two words of at most eight hex digits, two "0x", a dash and the end mark take 22 bytes at
  // most.
  char text[32];
  std::snprintf(text, sizeof text, "0x%x-0x%x", psn.high, psn.low);
  return text;
}

// The pid the session records for the serial number, or 0 when it has none
// (the application may already have quit).
int64_t sessionPid(const QBLaunchPSN& psn) {
  // The high word fills the upper 32 bits: high 0x1 and low 0x2a give 0x10000002a.
  kr::Ref<QBASNRef> asn = kr::adopt(_QBASNCreateWithUInt64(nullptr, (uint64_t(psn.high) << 32) | psn.low));
  kr::Ref<KRTypeRef> value = kr::adopt(asn ? _QBCopyApplicationInformationItem(kQBSessionCaller, asn.get(), _kQBPIDKey)
                                           : nullptr);
  int64_t pid = 0;
  // The item comes back untyped, so its type is checked before the cast to a number.
  if (!value || KRGetTypeID(value.get()) != KRNumberGetTypeID() ||
      !KRNumberGetValue(static_cast<KRNumberRef>(value.get()), kKRNumberSInt64Type, &pid))
    return 0;
  return pid > 0 ? pid : 0;
}

kr::Ref<KRArrayRef> stringArray(const std::vector<std::string>& items) {
  kr::Ref<KRMutableArrayRef> array = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (const std::string& item : items) KRArrayAppendValue(array.get(), kr::makeString(item).get());
  return kr::Ref<KRArrayRef>(array.get());
}

}  // namespace

int launchBundle(const std::string& named, const std::string& stdoutPath, const std::vector<std::string>& arguments,
                 std::string& out, std::string& err) {
  const auto fail = [&](const std::string& why) {
    err += "cannot launch " + shown(named) + ": " + why + "\n";
    return 1;
  };
  std::error_code error;
  const std::string bundle = bundlePathNamed(named);
  const fs::path absolute = fs::weakly_canonical(fs::absolute(bundle, error), error);
  if (error || !fs::exists(absolute, error)) return fail(noSuchBundle(named));
  if (!fs::is_directory(absolute, error)) return fail("no bundle folder");

  // The unit of this very folder: another bundle of the same file name may
  // be registered too.
  struct stat folder {};
  if (::stat(absolute.c_str(), &folder) != 0) return fail("no such bundle folder");
  const uint64_t inode = folder.st_ino;

  QBContext context;
  kr::Ref<const RZError> contextError;
  if (!_QBContextInitReturningError(&context, &contextError) || !context.db) return fail("cannot open the database");
  uint32_t unit = registeredUnit(context.db.get(), absolute, inode);
  if (!unit) {
    // Registered as the register command does (untrusted); a bundle that is
    // already known keeps the registration it has.
    _QBContextDestroy(&context);
    if (const OSStatus status = _QBRegisterURLWithOptions(fileURL(absolute.string(), true).get(), 0))
      return fail("cannot register it: " + Quaybell::statusInWords(status));
    if (!_QBContextInitReturningError(&context, &contextError) || !context.db) return fail("cannot open the database");
    unit = registeredUnit(context.db.get(), absolute, inode);
  }
  kr::Ref<FSNode> node;
  if (!unit || _QBBundleCopyNode(context.db.get(), unit, 0, false, &node) != 0 || !node) {
    _QBContextDestroy(&context);
    return fail("the database holds no unit for it");
  }

  kr::Ref<_QBOpen2Options> options = _QBOpen2Options::init();
  // The application gets this process's environment (the session's, as
  // the login gave it), sanitized and completed as an open's launch gets it.
  options->setInheritCurrentEnvironment(true);
  if (!stdoutPath.empty()) {
    const fs::path file = fs::absolute(stdoutPath, error).lexically_normal();
    options->setStdOutPath(fileURL(file.string(), false).get());
  }
  // Asynchronous: the tool reports the launch and does not wait for the
  // application to check in (a script never does).
  QBLaunchPSN psn;
  kr::Ref<const RZError> launchError;
  OSStatus status;
  {
    // Without a session daemon the library's lines say what the one line
    // says.
    HeldLog held;
    status = _QBLaunch(&context, unit, node.get(), kQBLaunchAsync, options.get(), 0, stringArray(arguments).get(),
                       nullptr, nullptr, nullptr, nullptr, nullptr, &psn, &launchError);
    if (status == kQBSessionNoConnectionErr) held.discard();
  }
  _QBContextDestroy(&context);
  if (status == kQBSessionNoConnectionErr)
    return fail("the session daemon does not answer at " + shown(sessionSocket()));
  if (status != 0 && status != kQBAlreadyRunningStatus) {
    return fail(shown(Quaybell::statusInWords(status, launchError.get())));
  }
  out += std::string(status == 0 ? "launched as " : "already running as ") + serialNumber(psn) + "\n";
  if (const int64_t pid = sessionPid(psn)) out += "pid " + std::to_string(pid) + "\n";
  return 0;
}

}  // namespace qbtool
