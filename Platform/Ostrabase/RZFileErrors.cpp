// The error factory of the Kelvane file layer, installed when Ostrabase loads.
#include "RZFileErrors.h"

#include "Kelvane/KRURL.h"
#include "Ostrabase/RZPOSIXError.h"

namespace rz::files {

// Builds the errors of the file functions from a KRErrorInfo, adding only the user-info entries it
// has values for. posixError fills such a record from an errno and passes it here, and
// setPOSIXError stores the result for callers that want one. When the library loads, factory is
// registered so that Kelvane's errors take the same path.
kr::Ref<const RZError> errorWithInfo(const KRErrorInfo& info) {
  kr::Ref<KRMutableDictionaryRef> userInfo = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  if (info.url) {
    KRDictionarySetValue(userInfo, RZURLErrorKey, info.url);
    kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(info.url, kKRURLPOSIXPathStyle));
    if (path) KRDictionarySetValue(userInfo, RZFilePathErrorKey, path.get());
  }
  if (info.description) KRDictionarySetValue(userInfo, RZDebugDescriptionErrorKey, info.description);
  int64_t code = info.code;
  // Only codes marked as Linux numbers are translated; others pass unchanged.
  if (info.codeIsLinuxErrno) code = RZPOSIXErrorFromLinuxErrno(int(info.code));
  return RZError::errorWithDomain(info.domain, code, KRDictionaryGetCount(userInfo) ? userInfo.get() : nullptr);
}

kr::Ref<const RZError> posixError(int linuxErrno, KRURLRef url, const char* description) {
  kr::Ref<KRStringRef> text = description ? kr::makeString(description) : kr::Ref<KRStringRef>();
  // The record only borrows the text, which stays alive until errorWithInfo has returned.
  KRErrorInfo info{RZPOSIXErrorDomain, linuxErrno, TRUE, FALSE, url, text.get()};
  return errorWithInfo(info);
}

void setPOSIXError(kr::Ref<const RZError>* error, int linuxErrno, KRURLRef url, const char* description) {
  if (error) *error = posixError(linuxErrno, url, description);
}

namespace {

// leak() hands the reference to the caller, who must release it.
KRErrorRef factory(const KRErrorInfo* info) { return errorWithInfo(*info).leak(); }

// Installed when the library is loaded, before anything can ask for an error.
const bool kInstalled = [] {
  _KRSetErrorFactory(factory);
  return true;
}();

}  // namespace
}  // namespace rz::files
