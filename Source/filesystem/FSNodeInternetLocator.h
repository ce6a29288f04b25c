// FSNodeInternetLocator.h — internet-location files: the table of their
// kinds, and the readers of their two stored forms over bytes. The node's
// operations on such files are FSNode's (FSNode.h, "Internet-location
// files").
//
// Three forms stand for a URL:
// - the property-list form: a property list (any format) whose root
//   dictionary has the string "URL", under an extension of the table or,
//   without extension, with one of its type codes;
// - the shortcut form: at most 4,096 bytes of text holding "[InternetShortcut]"
//   and, after it, a line feed directly followed by "URL=" (both ignoring
//   case) and the URL, the run of bytes 0x21 to 0x7E that follows;
// - an alias file whose target is a network-volume URL ("nwnode", "afp",
//   "smb").
// Reading is all or nothing: a form that does not hold a valid URL gives
// none, and a URL of a property-list form must suit the file's kind (its
// scheme's entry is the file's entry, or has the same type code). Nothing
// here keeps state but the table, made once and never freed; every function
// is thread-safe.
#pragma once

#include "Kelvane/KRBase.h"

#include <cstddef>
#include <cstdint>
#include <span>

struct _FSInternetLocatorTypeInfo {
  KRStringRef scheme;     // none for the generic entry
  KRStringRef extension;
  uint32_t typeCode;
};

// The ten entries, in the table's order.
std::span<const _FSInternetLocatorTypeInfo> _FSInternetLocatorTypeInfoGetAll();

namespace Quaybell::InternetLocator {

// The largest shortcut-form file that is read.
inline constexpr size_t kMaxShortcutLength = 4096;
// The largest property-list form that is read.
inline constexpr size_t kMaxPropertyListLength = 1 << 20;

// The entry of an extension (five characters or more, ignoring case), or of
// a type code when the extension is empty or null (not 0 or '????'); null
// when there is none.
const _FSInternetLocatorTypeInfo* entryForExtension(KRStringRef extension, uint32_t typeCode);
// The first entry of the scheme (ignoring case), never the generic one.
const _FSInternetLocatorTypeInfo* entryForScheme(KRStringRef scheme);
// The schemes of the extension's entries (same length, ignoring case; owned),
// or null for a null extension or one without schemes.
KRSetRef copyValidSchemesForExtension(KRStringRef extension);

// The URL of shortcut-form bytes (owned), or null.
KRURLRef copyURLFromShortcutBytes(const uint8_t* bytes, size_t length);
// The URL of property-list bytes (owned), or null.
KRURLRef copyURLFromPropertyListData(KRDataRef data);
// Whether a URL read from a file of that entry (null: none) may stand for it.
bool urlSuitsEntry(KRURLRef url, const _FSInternetLocatorTypeInfo* entry);

}  // namespace Quaybell::InternetLocator
