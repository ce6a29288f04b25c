// qbtool's database dump ("db" with dump options): the command line read
// into the arguments of _QBDisplayData, which does the dump.
#pragma once

#include <string>
#include <vector>

namespace qbtool {

// Whether the arguments after "db" ask for a dump: any of its options.
bool isDumpRequest(const std::vector<std::string>& args);

// Dumps as the arguments ask:
//   --table <name>   a table to dump (repeatable; "*" for every table)
//   --key <title>    a field to write (repeatable; any case)
//   --predicate <p>  only units whose description satisfies the predicate
//   --json           a JSON array       --archive   an archive (not both)
//   --raw            the store's own descriptions
//   --empty          keep empty fields  --uid <n>   that user's database
//   --dump           the dump with no narrowing
//   <path>           a store file or a ".vxstoredump" archive
// A table name that names no table, a key that no dumped unit has a field
// of, and a predicate that does not parse are errors. Returns 0, 1 when the
// dump fails (why in err, with its status in words), 2 for a bad command
// line with a message in err.
int dumpDatabase(const std::vector<std::string>& args, std::string& err);
// Whether dumpDatabase would take the command line; false with the reason.
bool isDumpCommandLineValid(const std::vector<std::string>& args, std::string& err);

}  // namespace qbtool
