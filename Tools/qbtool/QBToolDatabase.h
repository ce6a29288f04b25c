// qbtool's "db" command: open the user's database (or a store file) the way
// any client of the library does, and describe its header.
#pragma once

#include <string>

namespace qbtool {

// Opens a database context (on the store file at path when it is not empty,
// else on the default database of this process's user) and writes the
// header's facts to out. Returns 0, or 1 with a message in err.
int printDatabase(const std::string& path, std::string& out, std::string& err);

}  // namespace qbtool
