// FSNodeExtendedAttributes.cpp — the node's extended attributes and the
// writing of its Pathwick record.
#include "filesystem/FSNode.h"

#include "filesystem/FSNodeSupport.h"

#include "Kelvane/KRData.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURLResources.h"
#include "Kelvane/KRXattr.h"
#include "Quaybell/base/QBErrors.h"

#include <sys/xattr.h>

#include <cerrno>
#include <string>

using namespace Quaybell::fsnode;

// Reads, writes and removes extended attributes on a node's item, and stores its 32-byte Pathwick
// record as a resource value. The attribute methods share one preparing step, which checks the
// name, obtains the path and translates the name to its Linux form before any attribute call is
// made. The kKRXattrNoFollow option then selects the calls that act on a symbolic link itself
// instead of its target. Failures go out through the error argument, those of the system calls by
// way of errno.
bool FSNode::setPathwickInfo(const uint8_t* info, ErrorOut error) const {
  if (!info) {
    FSNODE_FAIL(error, kQBParamErr, "pathwickInfo");
    return false;
  }
  // The data object borrows the caller's bytes, and kKRAllocatorNull keeps it from freeing them.
  // info must therefore point to at least 32 readable bytes.
  Ref<KRDataRef> data = kr::adopt(KRDataCreateWithBytesNoCopy(nullptr, info, 32, kKRAllocatorNull));
  if (!data) {
    FSNODE_FAIL(error, kQBOutOfMemoryErr, nullptr);
    return false;
  }
  return setResourceValue(rz::object(data.get()), _kKRURLPathwickInfoKey,
                          kFSNodeResourceValueAllowIO | kFSNodeResourceValueAllowNil, error);
}

namespace {

// Includes the terminating NUL, so a name can have at most 127 bytes.
constexpr size_t kNameBufferSize = 128;

// The item's path and the attribute's Linux name, or false with the error.
QB_NODISCARD bool prepare(const FSNode& node, KRStringRef name, std::string* path, std::string* linuxName, ErrorOut error) {
  if (!name || KRStringGetLength(name) == 0) {
    FSNODE_FAIL(error, kQBParamErr, "name");
    return false;
  }
  FSNodeFileSystemRepresentation representation;
  if (!node.getFileSystemRepresentation(representation, error)) return false;
  // The limit counts UTF-8 bytes, not characters: 64 two-byte letters give 128 bytes, and 128 + 1
  // exceeds the buffer. An embedded NUL is refused because c_str() would end the name there.
  const std::string_view utf8 = kr::utf8(name);
  // The name and its NUL must fit the platform's 128-byte buffer.
  if (utf8.size() + 1 > kNameBufferSize || utf8.find('\0') != std::string_view::npos ||
      kr::xattr::linuxName(utf8, *linuxName) != 0) {
    FSNODE_FAIL(error, kQBParamErr, "Extended attribute name too long or invalid.");
    return false;
  }
  *path = representation;
  return true;
}

ssize_t getRaw(const std::string& path, const std::string& name, void* buffer, size_t size, int32_t options) {
  return (options & kKRXattrNoFollow) ? ::lgetxattr(path.c_str(), name.c_str(), buffer, size)
                                      : ::getxattr(path.c_str(), name.c_str(), buffer, size);
}

}  // namespace

// Takes two calls, one to measure the value and one to read it, so the attribute can change in
// between.
Ref<KRDataRef> FSNode::extendedAttributeWithName(KRStringRef name, int32_t options, ErrorOut error) const {
  std::string path, linuxName;
  if (!prepare(*this, name, &path, &linuxName, error)) return nullptr;
  const ssize_t size = getRaw(path, linuxName, nullptr, 0, options);
  if (size < 0) {
    FSNODE_FAIL_ERRNO(error, errno);
    return nullptr;
  }
  // An attribute without a value is a success with empty data. Reading on with size 0 would only
  // measure it again.
  if (size == 0) return kr::adopt(KRDataCreate(nullptr, nullptr, 0));
  Ref<KRMutableDataRef> data = kr::adopt(KRDataCreateMutable(nullptr, 0));
  if (!data) {
    FSNODE_FAIL(error, kQBOutOfMemoryErr, nullptr);
    return nullptr;
  }
  KRDataSetLength(data.get(), size);
  const ssize_t read = getRaw(path, linuxName, KRDataGetMutableBytePtr(data.get()), size_t(size), options);
  if (read < 0) {
    FSNODE_FAIL_ERRNO(error, errno);
    return nullptr;
  }
  // Only a value that shrank gets here, for example 10 bytes measured and 6 read. One that grew no
  // longer fits the buffer and has already failed above with ERANGE.
  if (read != size) {
    // It changed between measuring and reading.
    FSNODE_FAIL(error, kQBAttributeChangedErr, nullptr);
    return nullptr;
  }
  return Ref<KRDataRef>(data.get());
}

// Null data removes the attribute, while an empty data object stores an empty value. The create
// and replace options matter only when storing.
bool FSNode::setExtendedAttribute(KRDataRef data, KRStringRef name, int32_t options, ErrorOut error) const {
  std::string path, linuxName;
  if (!prepare(*this, name, &path, &linuxName, error)) return false;
  const bool noFollow = (options & kKRXattrNoFollow) != 0;
  int rc = 0;
  if (data) {
    // With neither option the flags are 0, and the call creates the attribute or replaces its
    // value.
    const int flags = ((options & kKRXattrCreate) ? XATTR_CREATE : 0) | ((options & kKRXattrReplace) ? XATTR_REPLACE : 0);
    const void* bytes = KRDataGetBytePtr(data);
    const size_t length = size_t(KRDataGetLength(data));
    rc = noFollow ? ::lsetxattr(path.c_str(), linuxName.c_str(), bytes, length, flags)
                  : ::setxattr(path.c_str(), linuxName.c_str(), bytes, length, flags);
  } else {
    rc = noFollow ? ::lremovexattr(path.c_str(), linuxName.c_str()) : ::removexattr(path.c_str(), linuxName.c_str());
    if (rc != 0 && errno == ENODATA) rc = 0;  // removed already
  }
  if (rc != 0) {
    FSNODE_FAIL_ERRNO(error, errno);
    return false;
  }
  return true;
}
