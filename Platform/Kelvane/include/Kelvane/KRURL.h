// KRURL.h — immutable URLs (RFC 3986 references, optionally relative to a base).
//
// What a URL guarantees:
// - Its string is a valid URI reference: only the characters RFC 3986 allows,
//   "%" always followed by two hex digits, a well-formed scheme and authority.
//   Creation from anything else gives NULL. A string with a scheme is
//   absolute and ignores the base it is given.
// - The URL keeps the string as given (KRURLGetString) and its base
//   (KRURLGetBaseURL). Every component function answers for the resolved
//   reference (RFC 3986 section 5.2), so a relative URL's components are those
//   of its absolute URL.
// - File URLs are "file://" followed by the absolute path with every byte
//   outside the path characters of RFC 3986 percent-encoded (so any byte
//   string is a path), and a trailing "/" exactly when the URL is a directory.
//   A relative path is made relative to a base (the working directory unless
//   one is given). File-system paths come back percent-decoded, without the
//   trailing "/" (except for "/" itself).
// - Two URLs are equal when their strings are equal and their bases are
//   equal (or both absent); the hash follows the same rule.
// - URLs are immutable and may be shared between threads. No function here
//   touches the file system except for reading the working directory.
#pragma once

#include "Kelvane/KRBase.h"
#include "Kelvane/KRString.h"

KR_EXTERN_C_BEGIN

typedef KRIndex KRURLPathStyle;
enum : KRURLPathStyle {
  kKRURLPOSIXPathStyle = 0,  // the only style this platform supports
  kKRURLWindowsPathStyle = 2,
};

KR_EXPORT KRTypeID KRURLGetTypeID(void);

// ---- Creating ---------------------------------------------------------------
KR_EXPORT KRURLRef KRURLCreateWithString(KRAllocatorRef alloc, KRStringRef string, KRURLRef baseURL);
// The bytes are decoded in the encoding and parsed as KRURLCreateWithString does.
KR_EXPORT KRURLRef KRURLCreateWithBytes(KRAllocatorRef alloc, const uint8_t* bytes, KRIndex length,
                                        KRStringEncoding encoding, KRURLRef baseURL);
// As KRURLCreateWithBytes, then resolved against the base: a URL without base.
KR_EXPORT KRURLRef KRURLCreateAbsoluteURLWithBytes(KRAllocatorRef alloc, const uint8_t* bytes, KRIndex length,
                                                   KRStringEncoding encoding, KRURLRef baseURL,
                                                   Boolean useCompatibilityMode);
// NULL for an empty path, a path holding a NUL, or a style other than POSIX.
KR_EXPORT KRURLRef KRURLCreateWithFileSystemPath(KRAllocatorRef alloc, KRStringRef filePath, KRURLPathStyle pathStyle,
                                                 Boolean isDirectory);
// The buffer holds the path's bytes (no NUL needed; none allowed).
KR_EXPORT KRURLRef KRURLCreateFromFileSystemRepresentation(KRAllocatorRef alloc, const uint8_t* buffer, KRIndex bufLen,
                                                           Boolean isDirectory);
// A relative path is made relative to baseURL (the working directory when NULL).
KR_EXPORT KRURLRef KRURLCreateFromFileSystemRepresentationRelativeToBase(KRAllocatorRef alloc, const uint8_t* buffer,
                                                                         KRIndex bufLen, Boolean isDirectory,
                                                                         KRURLRef baseURL);
// A file URL's path-based form: an absolute file URL of the same path (without
// query or fragment). NULL for a URL that is not a file URL; *error (which may
// be NULL) is always set to NULL, since this layer has no error objects yet.
KR_EXPORT KRURLRef KRURLCreateFilePathURL(KRAllocatorRef alloc, KRURLRef url, KRErrorRef* error);
KR_EXPORT KRURLRef KRURLCopyAbsoluteURL(KRURLRef url);

// ---- Reading ----------------------------------------------------------------
KR_EXPORT KRStringRef KRURLGetString(KRURLRef url);
KR_EXPORT KRURLRef KRURLGetBaseURL(KRURLRef url);

// The path of a file URL (or of a reference without scheme) as bytes plus a
// NUL; false when it does not fit in maxBufLen or the URL is not a local file
// URL. Without resolveAgainstBase a relative URL gives its own relative path.
KR_EXPORT Boolean KRURLGetFileSystemRepresentation(KRURLRef url, Boolean resolveAgainstBase, uint8_t* buffer,
                                                   KRIndex maxBufLen);
// The same path as a string; NULL when it is not valid UTF-8.
KR_EXPORT KRStringRef KRURLCopyFileSystemPath(KRURLRef url, KRURLPathStyle pathStyle);

// Components of the resolved URL as they stand in it (still percent-encoded);
// NULL when the URL has none. The net location is the authority
// ("user@host:port"); an empty one counts as none.
KR_EXPORT KRStringRef KRURLCopyScheme(KRURLRef url);
KR_EXPORT KRStringRef KRURLCopyNetLocation(KRURLRef url);
KR_EXPORT KRStringRef KRURLCopyPath(KRURLRef url);  // "" when the path is empty
// With charactersToLeaveEscaped NULL the text as it stands; otherwise every
// escape is decoded except those of the listed characters (NULL when the
// decoded text is not UTF-8).
KR_EXPORT KRStringRef KRURLCopyQueryString(KRURLRef url, KRStringRef charactersToLeaveEscaped);
KR_EXPORT KRStringRef KRURLCopyFragment(KRURLRef url, KRStringRef charactersToLeaveEscaped);
// Percent-decoded, without the brackets of an IP literal.
KR_EXPORT KRStringRef KRURLCopyHostName(KRURLRef url);
// Percent-decoded; "/" for the root, "" for an empty path, NULL when the
// decoded name is not UTF-8.
KR_EXPORT KRStringRef KRURLCopyLastPathComponent(KRURLRef url);
// The primary extension of the last path component (see
// _KRGetPathExtensionRangesFromPathComponent); NULL when there is none.
KR_EXPORT KRStringRef KRURLCopyPathExtension(KRURLRef url);
KR_EXPORT Boolean KRURLHasDirectoryPath(KRURLRef url);

// ---- Deriving -------------------------------------------------------------------
// These change the path and keep everything else. A relative URL with a path
// of its own is changed in that path and keeps its base; any other URL is
// changed in its absolute form.
KR_EXPORT KRURLRef KRURLCreateCopyAppendingPathComponent(KRAllocatorRef alloc, KRURLRef url,
                                                         KRStringRef pathComponent, Boolean isDirectory);
// "/a/b/c" and "/a/b/c/" give "/a/b/"; "/" stays "/"; a lone relative name
// gives "./" and ".." gives "../../".
KR_EXPORT KRURLRef KRURLCreateCopyDeletingLastPathComponent(KRAllocatorRef alloc, KRURLRef url);
// NULL for an empty extension, one holding "/" or ending in ".", or a URL
// without a last path component.
KR_EXPORT KRURLRef KRURLCreateCopyAppendingPathExtension(KRAllocatorRef alloc, KRURLRef url, KRStringRef extension);
KR_EXPORT KRURLRef KRURLCreateCopyDeletingPathExtension(KRAllocatorRef alloc, KRURLRef url);
// The path with empty segments, "." and ".." resolved lexically (no file
// system access); ".." at the root is dropped, leading ".." of a relative
// path are kept.
KR_EXPORT KRURLRef KRURLCreateCopyStandardizedPath(KRAllocatorRef alloc, KRURLRef url);

// The extension rule of file names. The primary extension is the text after
// the last "." when that dot is not the first character, something follows
// it, and the text after it holds no space and no "/". The secondary
// extension is the same rule applied to the name in front of the primary
// extension's dot ("tar" of "archive.tar.gz"). Ranges are in UTF-16 units,
// without the dots; {kKRNotFound, 0} when there is none. Either out-parameter
// may be NULL.
KR_EXPORT void _KRGetPathExtensionRangesFromPathComponent(KRStringRef component, KRRange* primary,
                                                          KRRange* secondary);

KR_EXTERN_C_END

namespace kr {

class KR_EXPORT URL final : public Object {
 public:
  static KRTypeID staticTypeID() noexcept;

  KRStringRef string() const noexcept { return string_.get(); }
  KRURLRef base() const noexcept { return base_.get(); }
  // The resolved reference (the string itself when there is no base).
  KRStringRef absoluteString() const noexcept { return absolute_.get(); }

  bool equals(const Object& other) const noexcept override;
  KRHashCode hash() const noexcept override;
  // The string; for a relative URL "string -- base".
  KRStringRef copyDescription() const override;

  // Where a component stands in a string (byte offsets).
  struct Component {
    size_t begin = 0;
    size_t size = 0;
    bool present = false;
  };
  struct Parts {
    Component scheme, authority, path, query, fragment;
  };
  // The components of absoluteString().
  const Parts& parts() const noexcept { return parts_; }

 private:
  friend struct URLImpl;
  URL(Ref<KRStringRef> string, Ref<KRURLRef> base, Ref<KRStringRef> absolute, const Parts& parts) noexcept;
  ~URL() override;

  Ref<KRStringRef> string_;
  Ref<KRURLRef> base_;
  Ref<KRStringRef> absolute_;
  Parts parts_;
};

}  // namespace kr
