// QBToolQuery.h — which applications open an item: for each file or URL,
// the default application and every application that can open it, in rank
// order, as this process's database answers.
#pragma once

#include <string>
#include <vector>

namespace qbtool {

// Appends one block per item to `out`: "== <item> ==", then "default:
// <application path>" (or "default: none (<why>)") and "can open: <path>"
// for each application, best first. An item that names an existing file or
// folder is that item; another with a scheme ("hello:world") is that URL.
// Returns 1 when some item has no application at all, with a line in `err`.
int queryItems(const std::vector<std::string>& items, std::string& out, std::string& err);

}  // namespace qbtool
