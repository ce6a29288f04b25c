// qbtool's "info" command: read a bundle's Info property list and describe it.
#pragma once

#include <string>

namespace qbtool {

// The Info property list of a bundle folder (Contents/Info.plist, then
// Info.plist), or the path itself when it names a file.
std::string infoPlistPath(const std::string& bundleOrFile);

// Reads and parses the property list at path and writes its format and
// description to out. Returns 0, or 1 with a message in err.
int printInfo(const std::string& path, std::string& out, std::string& err);

}  // namespace qbtool
