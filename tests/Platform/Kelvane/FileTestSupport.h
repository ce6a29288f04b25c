// Helpers of the Kelvane file tests: the shared file tree helpers, and an
// error factory that records what Kelvane reports (the real error class lives
// in the layer above, which these tests do not load).
#pragma once

#include "Platform/FileTestTree.h"
#include "Kelvane/KRErrorFactory.h"

namespace fstest {

// ---- Errors ------------------------------------------------------------------------
// The test factory makes a dictionary {"domain", "code", "linux"} and hands it
// out as the error: Kelvane never looks inside an error.
struct ErrorSeen {
  std::string domain;
  int64_t code = 0;
  bool linuxErrno = false;
};

inline KRErrorRef testErrorFactory(const KRErrorInfo* info) {
  KRMutableDictionaryRef d =
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks);
  KRDictionarySetValue(d, KRSTR("domain"), info->domain);
  int64_t code = info->code;
  kr::Ref<KRNumberRef> n = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &code));
  KRDictionarySetValue(d, KRSTR("code"), n.get());
  KRDictionarySetValue(d, KRSTR("linux"), info->codeIsLinuxErrno ? kKRBooleanTrue : kKRBooleanFalse);
  return reinterpret_cast<KRErrorRef>(d);
}

// Installs the test factory for the whole program (unless a real one is).
inline const bool kFactoryInstalled = [] {
  _KRSetErrorFactory(testErrorFactory);
  return true;
}();

// Reads and releases an error made by the test factory.
inline ErrorSeen seen(KRErrorRef error) {
  ErrorSeen e;
  if (!error) return e;
  auto d = reinterpret_cast<KRDictionaryRef>(error);
  e.domain = text(KRDictionaryGetValue(d, KRSTR("domain")));
  KRNumberGetValue(static_cast<KRNumberRef>(KRDictionaryGetValue(d, KRSTR("code"))), kKRNumberSInt64Type, &e.code);
  e.linuxErrno = KRDictionaryGetValue(d, KRSTR("linux")) == kKRBooleanTrue;
  KRRelease(error);
  return e;
}

// ---- Values ------------------------------------------------------------------------

// A resource value (owned) of the URL; fails the test when the fetch fails.
inline kr::Ref<KRTypeRef> value(KRURLRef url, KRStringRef key) {
  KRTypeRef v = nullptr;
  KRErrorRef error = nullptr;
  EXPECT_TRUE(KRURLCopyResourcePropertyForKey(url, key, &v, &error)) << text(key) << " " << seen(error).code;
  return kr::adopt(v);
}

}  // namespace fstest
