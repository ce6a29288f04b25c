// QBToolItems.h — what an item or target that qbtool is given names: a file
// or folder, a URL, a URL scheme, a MIME type, a type identifier or a bare
// file name. Types come from the library's type functions (the MIME-type and
// filename-extension tag classes), as every other program asks for them.
#pragma once

#include "Kelvane/Kelvane.h"

#include <optional>
#include <string>
#include <string_view>

namespace qbtool {

// A type and a subtype of the characters MIME types are named with
// ("image/png", "application/vnd.oasis.opendocument.text").
bool isMIMEType(std::string_view text);
// A letter, then letters, digits, "+", "-" and ".".
bool isURLScheme(std::string_view text);
// The scheme of "x-scheme-handler/<scheme>" (any case of the prefix), the
// rest as it is, whatever it holds; none for another text.
std::optional<std::string> schemeOfSchemeHandler(std::string_view text);

// The preferred type identifier of a MIME type: the declared type, else a
// dynamic identifier.
kr::Ref<KRStringRef> typeOfMIMEType(std::string_view mimeType);
// The type of a file of that name by its extension, found as a regular
// file's type is (among the types conforming to public.data); none for a
// name without extension.
kr::Ref<KRStringRef> typeOfFileName(std::string_view name);

// What an item of `handlers` and `query` names, in this order: an existing
// file or folder (its URL); "x-scheme-handler/<scheme>" (the URL
// "<scheme>:"); a MIME type (its preferred identifier); a text with a ":"
// (that URL); a declared or dynamic type identifier; a file name with an
// extension (its type). None otherwise, or for a scheme handler whose scheme
// is no URL scheme.
struct Item {
  kr::Ref<KRURLRef> url;
  kr::Ref<KRStringRef> contentType;
};
std::optional<Item> itemNamed(const std::string& text);

// What `unregister` and `launch` take: an existing file or folder, else the
// bundle identifier of a registered application, which stands for that
// application's folder (a text with a "/" is always a path). The path, or
// the text as it is when it is neither.
std::string bundlePathNamed(const std::string& text);

// Why bundlePathNamed found nothing: "no such file or folder", and for a
// text that can be a bundle identifier ", and no registered application of
// that bundle identifier".
std::string noSuchBundle(const std::string& text);

// The bundle identifier of the application bundle at the URL, as its Info
// dictionary declares it; "-" when it declares none.
std::string bundleIdentifierAt(KRURLRef url);

}  // namespace qbtool
