// URL parsing: the input is a reference, optionally followed by a newline and
// a base URL. Every URL that is made must answer every function, its absolute
// string must parse again, and a path made into a file URL must come back.
#include "Kelvane/KRURL.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzCheck.h"

namespace {

// Accepts null, so callers can pass on the result of a parse without testing it. Apart from the
// checks on parsing again, the calls only have to return.
void exercise(KRURLRef url) {
  if (!url) return;
  // Parsed with no base, so the absolute string of a URL made against a base must stand on its
  // own.
  kr::Ref<KRURLRef> reparsed = kr::adopt(KRURLCreateWithString(nullptr, url->absoluteString(), nullptr));
  check(reparsed != nullptr);
  for (KRStringRef (*copy)(KRURLRef) :
       {KRURLCopyScheme, KRURLCopyNetLocation, KRURLCopyPath, KRURLCopyHostName, KRURLCopyLastPathComponent,
        KRURLCopyPathExtension}) {
    kr::Ref<KRStringRef> s = kr::adopt(copy(url));
  }
  kr::Ref<KRStringRef> query = kr::adopt(KRURLCopyQueryString(url, KRSTR("&=")));
  kr::Ref<KRStringRef> fragment = kr::adopt(KRURLCopyFragment(url, nullptr));
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  kr::Ref<KRStringRef> description = kr::adopt(KRCopyDescription(url));
  // The answers of the two calls are ignored, since a path may be too long for 256 bytes; the size
  // passed is what bounds the writing.
  uint8_t buf[256];
  KRURLGetFileSystemRepresentation(url, TRUE, buf, sizeof buf);
  KRURLGetFileSystemRepresentation(url, FALSE, buf, sizeof buf);
  KRURLHasDirectoryPath(url);
  KRHash(url);
  // Any of these may be null. Those that are made must parse again but are not passed back to
  // exercise, which keeps the work to one level.
  kr::Ref<KRURLRef> derived[] = {
      kr::adopt(KRURLCopyAbsoluteURL(url)),
      kr::adopt(KRURLCreateCopyAppendingPathComponent(nullptr, url, KRSTR("a b"), TRUE)),
      kr::adopt(KRURLCreateCopyDeletingLastPathComponent(nullptr, url)),
      kr::adopt(KRURLCreateCopyAppendingPathExtension(nullptr, url, KRSTR("txt"))),
      kr::adopt(KRURLCreateCopyDeletingPathExtension(nullptr, url)),
      kr::adopt(KRURLCreateCopyStandardizedPath(nullptr, url)),
      kr::adopt(KRURLCreateFilePathURL(nullptr, url, nullptr)),
  };
  for (auto& d : derived)
    if (d) check(kr::adopt(KRURLCreateWithString(nullptr, d->absoluteString(), nullptr)) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Only the first newline splits: "a\nb\nc" gives the reference "a" and the base "b\nc". With no
  // newline the whole input is the reference and base stays null.
  size_t newline = input.find('\n');
  std::string_view ref = input.substr(0, newline);
  kr::Ref<KRURLRef> base;
  if (newline != std::string_view::npos) {
    std::string_view b = input.substr(newline + 1);
    base = kr::adopt(KRURLCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(b.data()), KRIndex(b.size()),
                                          kKRStringEncodingUTF8, nullptr));
    exercise(base);
  }
  // If the base text did not parse, base is null here and the reference is tried alone.
  kr::Ref<KRURLRef> url = kr::adopt(KRURLCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(ref.data()),
                                                         KRIndex(ref.size()), kKRStringEncodingUTF8, base));
  exercise(url);

  // The same bytes as a file-system path: the URL must give them back.
  const bool isDirectory = !ref.empty() && ref.back() == '/';
  kr::Ref<KRURLRef> file = kr::adopt(KRURLCreateFromFileSystemRepresentationRelativeToBase(
      nullptr, reinterpret_cast<const uint8_t*>(ref.data()), KRIndex(ref.size()), isDirectory, base));
  if (file) {
    exercise(file);
    // Trailing slashes are dropped but a lone one stays, so "a//" is expected back as "a" and
    // "///" as "/".
    std::string expected(ref);
    while (expected.size() > 1 && expected.back() == '/') expected.pop_back();
    // One byte more than the expected path, for the terminator: "a/b" gets 4 bytes. An answer
    // longer than expected does not fit and fails the check.
    std::string got(expected.size() + 1, '\0');
    check(KRURLGetFileSystemRepresentation(file, FALSE, reinterpret_cast<uint8_t*>(got.data()),
                                           KRIndex(got.size())));
    // The path must equal the reference as given, not joined to the base. The comparison stops at
    // the first zero byte.
    check(std::strcmp(got.c_str(), expected.c_str()) == 0);
  }

  // The whole reference is used, slashes included, so the ranges must hold for text that is no
  // proper path component.
  kr::Ref<KRStringRef> name = kr::makeString(ref);
  if (name) {
    KRRange primary, secondary;
    _KRGetPathExtensionRangesFromPathComponent(name, &primary, &secondary);
    const KRIndex n = KRStringGetLength(name);
    // An extension never starts at 0 and must end within the name: location 2 with length 3 fits a
    // name of 5 characters, length 4 does not.
    check(primary.location == kKRNotFound || (primary.location > 0 && primary.location + primary.length <= n));
    // A secondary range needs a primary one and at least one character between them. In
    // "a.tar.gz", "tar" ends at 5 and "gz" starts at 6, so 5 < 6 holds.
    check(secondary.location == kKRNotFound || (primary.location != kKRNotFound &&
                                                secondary.location + secondary.length < primary.location));
  }
  return 0;
}
