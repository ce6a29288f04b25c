// QBToolOpen.h — qbtool open: opens files and URLs in their default
// applications through the library's open entry point (QBOpenURLsWithRole
// in the open roles), as any program opens them.
#pragma once

#include <string>
#include <vector>

namespace qbtool {

// Opens the items (existing files or folders by absolute path, other items
// with a scheme as URLs) together and appends "opened <item>" per item to
// `out`. An item that is neither gets a line in `err` and the others are
// still opened; returns 1 then, and when the open fails (a line in `err`
// with its status in words), else 0.
int openItems(const std::vector<std::string>& items, std::string& out, std::string& err);

}  // namespace qbtool
