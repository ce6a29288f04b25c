// qbtool's "register" command: register bundles in the database this
// process uses (its own one when it runs without a daemon) and describe what
// the database then holds for each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class _QBDatabase;

namespace qbtool {

// Registers each bundle through the library's exported registration entry,
// then writes, for each one registered, one line: "<bundle identifier>
// <path>: <n> types, <n> claims, <n> schemes, trusted" ("untrusted" when it
// is registered launch-disabled); with `whole`, a separator line naming its
// file and its bundle unit with the units registered for it (plug-ins,
// types, claims, services) as the database dump writes them instead. A bundle that cannot
// be registered adds a line to err and the others are still registered.
// With `trusted` each is registered with the trusted bit (which the daemon
// keeps only where its own trust rule allows). Returns 0 when every bundle
// was registered, else 1.
int registerBundles(const std::vector<std::string>& paths, std::string& out, std::string& err, bool trusted = false,
                    bool whole = false);

// The unit registered last among those bound under the bundle's file name:
// the one a registration of the bundle made or kept; with a nonzero `inode`,
// only among the units of the bundle folder with that file identifier. 0 when
// none is.
uint32_t registeredUnit(_QBDatabase* db, const std::filesystem::path& path, uint64_t inode = 0);

}  // namespace qbtool
