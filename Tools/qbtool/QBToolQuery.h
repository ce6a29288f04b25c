// QBToolQuery.h — what an item is and which applications open it: for each
// file or URL, the default application and every application that can open
// it, in rank order, and for each file or file name its type identifier, as
// this process's database answers.
#pragma once

#include "Kelvane/Kelvane.h"

#include <string>
#include <vector>

namespace qbtool {

// The item as a URL: an existing file or folder by its absolute path, else
// the text itself when it has a scheme. None otherwise.
kr::Ref<KRURLRef> urlForItem(const std::string& item);

// Appends one block per item to `out`: "== <item> ==", then "default:
// <bundle identifier> <application path>" (or "default: none (<why>)") and
// "can open: <bundle identifier> <path>" for each application, best first. An item is what QBToolItems.h's
// itemNamed makes of it: a file or folder, "x-scheme-handler/<scheme>", a
// MIME type, a URL ("hello:world"), a type identifier or a bare file name.
// Returns 1 when some item has no application at all, with a line in `err`.
// With `json`, `out` is one array instead, an object per item:
// {"item": ..., "default": <path or null>, "applications": [<path>...]}.
int queryItems(const std::vector<std::string>& items, std::string& out, std::string& err, bool json = false);

// Appends "<item>: <type identifier>" per item to `out`, followed by
// " (<MIME type>)" when the type has a preferred one (with `json`, one array
// of {"item": ..., "type": ..., "mime-type": <MIME type or null>}): the type
// of an existing file as its item attributes give it, else (and for a name
// that is no file) that of the name's extension, as a regular file's.
// Returns 1 when some item has no type, with a line in `err`.
int printTypes(const std::vector<std::string>& items, std::string& out, std::string& err, bool json = false);

}  // namespace qbtool
