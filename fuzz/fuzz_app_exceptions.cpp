// An exceptions file from anyone: loaded as the first of the exceptions
// files, then applied to Info dictionaries of identifiers the file names
// and of one it does not, and asked for the override flags of every
// capability row. Flags stay within their nine bits and agree between the
// string and the byte forms of an identifier; applying never crashes and
// leaves a dictionary.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Kelvane/Kelvane.h"
#include "Kelvane/KRPropertyList.h"
#include "SettingsFuzzing.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "settings/QBExceptions.h"
#include "settings/QBPrefsCapabilityInfo.h"
#include "settings/QBSettingsSupport.h"
#include "Support/ScratchFolder.h"

namespace {

// One file of this process's own, rewritten for each input and removed at
// exit (the name is never freed, so the removal can still read it).
const std::string& scratchFile() {
  static const std::string* const path = [] {
    std::string nameText = qbtest::scratchPattern("fuzz_app_exceptions.XXXXXX");
    char* name = nameText.data();
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    return new std::string(name);
  }();
  static const bool removedAtExit = std::atexit([] { ::unlink(path->c_str()); }) == 0;
  (void)removedAtExit;
  return *path;
}

bool writeAll(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  ::close(fd);
  return ok;
}

// The identifiers the file's sections name, and one it does not.
std::vector<kr::Ref<KRStringRef>> identifiersOf(const uint8_t* data, size_t size) {
  std::vector<kr::Ref<KRStringRef>> identifiers = {kr::makeString("com.example.unnamed")};
  kr::Ref<KRPropertyListRef> list = propertyListOf(data, size);
  KRDictionaryApplyBlock(Quaybell::settings::asDictionary(list.get()), [&](const void*, const void* section) {
    KRDictionaryApplyBlock(Quaybell::settings::asDictionary(section), [&](const void* identifier, const void*) {
      if (KRStringRef string = Quaybell::settings::asString(identifier); string && identifiers.size() < 16)
        identifiers.emplace_back(string);
      return true;
    });
    return true;
  });
  return identifiers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!writeAll(scratchFile(), data, size)) return 0;
  for (const char* architecture : {"x86_64", "arm64"}) {
    kr::Ref<_QBExceptions> exceptions =
        _QBExceptions::_initWithFiles({scratchFile()}, {kr::makeString(architecture), std::string(architecture) == "arm64"});
    check(exceptions);
    for (const kr::Ref<KRStringRef>& identifier : identifiersOf(data, size)) {
      for (const char* versionText : {"0", "1.0", "2.5.1"}) {
        QBVersionNumber version{};
        _QBVersionNumberMakeWithString(&version, kr::makeString(versionText).get());
        for (const Quaybell::PrefsCapabilityInfo& row : Quaybell::PrefsCapabilityInfo::rows()) {
          const uint32_t flags = exceptions->overrideFlagsForCapability(&row, identifier.get(), version);
          check((flags & ~0x1FFu) == 0);
          check(flags == exceptions->overrideFlagsForCapability(&row, kr::utf8(identifier.get()), version));
        }
      }
      kr::Ref<KRMutableDictionaryRef> info = kr::adopt(
          KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
      KRDictionarySetValue(info.get(), KRSTR("KRBundleIdentifier"), identifier.get());
      KRDictionarySetValue(info.get(), KRSTR("KRBundleVersion"), KRSTR("1.0"));
      exceptions->applyToInfoDictionary(info.get());
      exceptions->applyToInfoDictionary(info.get());
      check(KRGetTypeID(info.get()) == KRDictionaryGetTypeID());
    }
  }
  return 0;
}
