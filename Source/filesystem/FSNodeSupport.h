// FSNodeSupport.h — what the node's source files share: the making of their
// errors (statuses named in Quaybell/base/QBErrors.h) and the
// readers of resource values by kind. Nothing here keeps state.
#pragma once

#include "Quaybell/base/QBErrors.h"
#include "filesystem/FSNode.h"

#include <cstdint>
#include <string_view>

namespace Quaybell::fsnode {

using kr::Ref;
using ErrorOut = FSNodePropertyProviding::ErrorOut;

// Stores an OSStatus-domain error in *error (when error is given), with the
// debug description when one is given.
void fail(ErrorOut error, OSStatus status, const char* debugDescription, const char* function, int line);
// The same in another domain.
void failInDomain(ErrorOut error, KRStringRef domain, int64_t code, const char* debugDescription, const char* function,
                  int line);
// The same for a Linux errno, as a POSIX-domain error in the platform's
// numbering.
void failWithErrno(ErrorOut error, int linuxErrno, const char* function, int line);

// A platform error handed over as an owned KRErrorRef: passed to *error when
// asked for, released otherwise.
void passError(ErrorOut error, KRErrorRef owned);

// Values by kind (null or another kind: false / none).
bool isString(const kr::Object* value) noexcept;
inline KRStringRef asString(const kr::Object* value) noexcept {
  return isString(value) ? rz::handle<KRStringRef>(value) : nullptr;
}
bool boolValue(const kr::Object* value) noexcept;
bool uint64Value(const kr::Object* value, uint64_t* out) noexcept;
bool isFileURL(KRURLRef url) noexcept;

// The URL's file-system path; empty when it has none (or it does not fit).
std::string filePath(KRURLRef url);

// The path as a NUL-terminated string in the buffer; a path that does not
// fit, or holds a NUL, fails with -2110.
QB_NODISCARD bool copyFileSystemRepresentation(KRStringRef path, FSNodeFileSystemRepresentation& buffer, ErrorOut error);

}  // namespace Quaybell::fsnode

// The node's private state, for the node's own sources.
struct FSNodeAccess {
  static bool canUseFileCache(const FSNode& node) noexcept { return node.canUseFileCache_; }
  static void setDirectoryFact(const FSNode& node, FSNodeDirectoryFact fact) noexcept { node.setDirectoryFact(fact); }
  static KRURLRef url(const FSNode& node) noexcept { return node.url(); }
};

#define FSNODE_FAIL(error, status, debugDescription) \
  ::Quaybell::fsnode::fail((error), (status), (debugDescription), __PRETTY_FUNCTION__, __LINE__)
#define FSNODE_FAIL_ERRNO(error, linuxErrno) \
  ::Quaybell::fsnode::failWithErrno((error), (linuxErrno), __PRETTY_FUNCTION__, __LINE__)
