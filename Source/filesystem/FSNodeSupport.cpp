// FSNodeSupport.cpp — errors and value readers shared by the node's sources.
#include "filesystem/FSNodeSupport.h"

#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBErrors.h"

#include <climits>
#include <cstring>
#include <strings.h>

namespace Quaybell::fsnode {

void fail(ErrorOut error, OSStatus status, const char* debugDescription, const char* function, int line) {
  failInDomain(error, RZOSStatusErrorDomain, status, debugDescription, function, line);
}

void failInDomain(ErrorOut error, KRStringRef domain, int64_t code, const char* debugDescription, const char* function,
                  int line) {
  // With no error wanted, neither the text nor the dictionary is built.
  if (!error) return;
  Ref<KRDictionaryRef> info;
  if (debugDescription) {
    Ref<KRStringRef> text = kr::makeString(debugDescription);
    const void* keys[] = {RZDebugDescriptionErrorKey};
    const void* values[] = {text.get()};
    info = kr::adopt(
        KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  }
  *error = makeRZError(domain, code, function, line, info.get());
}

// Callers pass the raw Linux errno; the conversion to the POSIX domain's numbering happens here,
// so it must not be converted beforehand.
void failWithErrno(ErrorOut error, int linuxErrno, const char* function, int line) {
  if (!error) return;
  *error = makeRZError(RZPOSIXErrorDomain, RZPOSIXErrorFromLinuxErrno(linuxErrno), function, line, nullptr);
}

void passError(ErrorOut error, KRErrorRef owned) {
  // Adopted before error is tested, so that ownership is taken either way and e releases the
  // object at return when nobody asked for it.
  Ref<const RZError> e = Ref<const RZError>::adopt(owned);
  if (error) *error = std::move(e);
}

bool isString(const kr::Object* value) noexcept { return value && value->typeID() == KRStringGetTypeID(); }

bool boolValue(const kr::Object* value) noexcept {
  if (!value) return false;
  if (value->typeID() == KRBooleanGetTypeID()) return KRBooleanGetValue(rz::handle<KRBooleanRef>(value)) != 0;
  if (value->typeID() == KRNumberGetTypeID()) {
    int64_t n = 0;
    // The result is not checked: n starts at 0, so a read that stores nothing counts as false.
    KRNumberGetValue(rz::handle<KRNumberRef>(value), kKRNumberSInt64Type, &n);
    return n != 0;
  }
  return false;
}

// Tries an unsigned read first, then a signed one. A negative number that gets to the signed read
// wraps, so -1 becomes 18446744073709551615. A value that is no number leaves *out alone, so look
// at the result before using it.
bool uint64Value(const kr::Object* value, uint64_t* out) noexcept {
  if (!value || value->typeID() != KRNumberGetTypeID()) return false;
  KRNumberRef number = rz::handle<KRNumberRef>(value);
  if (_KRNumberGetUInt64Value(number, out)) return true;
  int64_t n = 0;
  if (!KRNumberGetValue(number, kKRNumberSInt64Type, &n)) return false;
  *out = static_cast<uint64_t>(n);
  return true;
}

bool isFileURL(KRURLRef url) noexcept {
  if (!url) return false;
  const kr::URL::Component& scheme = url->parts().scheme;
  // The length is settled before the comparison, which looks at four bytes only: "FILE" passes,
  // while "files" is refused here for its size of 5.
  if (!scheme.present || scheme.size != 4) return false;
  return strncasecmp(kr::utf8(url->absoluteString()).data() + scheme.begin, "file", 4) == 0;
}

bool copyFileSystemRepresentation(KRStringRef path, FSNodeFileSystemRepresentation& buffer, ErrorOut error) {
  const std::string_view bytes = kr::utf8(path);
  // The >= keeps one byte for the terminator, so the longest path accepted is one byte shorter
  // than the buffer. A NUL inside would cut the path short for C functions.
  if (bytes.size() >= kFSNodeFileSystemRepresentationSize || bytes.find('\0') != std::string_view::npos) {
    fail(error, kQBPathTooLongErr, nullptr, __PRETTY_FUNCTION__, __LINE__);
    return false;
  }
  // Reached only when the path fits, so a failed call leaves the buffer untouched.
  std::memcpy(buffer, bytes.data(), bytes.size());
  buffer[bytes.size()] = '\0';
  return true;
}

// A null URL and a path too long for PATH_MAX both give an empty string, so callers cannot tell
// them apart.
std::string filePath(KRURLRef url) {
  char buffer[PATH_MAX];
  if (!url || !KRURLGetFileSystemRepresentation(url, true, reinterpret_cast<uint8_t*>(buffer), sizeof buffer))
    return {};
  return buffer;
}

}  // namespace Quaybell::fsnode
