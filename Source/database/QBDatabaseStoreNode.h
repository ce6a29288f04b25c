// QBDatabaseStoreNode.h — how the store code reaches the file of a store
// through its file-system node: the node's URL, nodes made from a URL or a
// path, moving a store file (or what stands in its place) aside, and
// clearing what interrupted saves left beside it.
//
// Every function accepts a missing node or URL and answers null or false.
#pragma once

#include "Kelvane/KRBase.h"
#include "Kelvane/KRURL.h"
#include "Log/Log.h"

#include <string_view>

class FSNode;

namespace Quaybell::Database {

// The node's URL (retained), or null.
kr::Ref<KRURLRef> nodeURL(const FSNode* node);
// A node of a file URL or a path (flags 0), or null.
kr::Ref<FSNode> makeNode(KRURLRef url);
kr::Ref<FSNode> makeNodeWithPath(KRStringRef path);

// Renames what stands at the node's path to that path with "_corrupt"
// appended (replacing an older one), so that it is neither used nor saved
// over: a store file that failed validation, or an entry that is no store
// file at all. `what` says which in the log ("Moved <what> <path> aside to
// <path>_corrupt").
void moveStoreFileAside(const FSNode* node, std::string_view what);

// "a folder", "a FIFO", "a symbolic link", "a socket" or "a device" for an
// entry of that kind at the node's path (not followed); null for a regular
// file or nothing.
const char* nonRegularEntryKind(const FSNode* node);

// Removes the hidden copies of the store file that the atomic writer left
// in its folder when a daemon was killed during a save
// (kr::removeLeftoverTemporaryFiles). Only the daemon writes the store file:
// it calls this when it opens the store, when no save of its own runs.
void removeLeftoverStoreCopies(const FSNode* node);

// The level a failure to read the store file is logged at: a missing file is
// a database not made yet (its first start makes and seeds one), logged at
// Info; any other failure is an Error.
Log::Level storeReadFailureLevel(OSStatus status) noexcept;

}  // namespace Quaybell::Database
