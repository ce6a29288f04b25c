// QBDatabaseStoreNode.h — how the store code reaches the file of a store
// through its file-system node: the node's URL, nodes made from a URL or a
// path, and moving a store file aside.
//
// Every function accepts a missing node or URL and answers null or false.
#pragma once

#include "Kelvane/KRBase.h"
#include "Kelvane/KRURL.h"

class FSNode;

namespace Quaybell::Database {

// The node's URL (retained), or null.
kr::Ref<KRURLRef> nodeURL(const FSNode* node);
// A node of a file URL or a path (flags 0), or null.
kr::Ref<FSNode> makeNode(KRURLRef url);
kr::Ref<FSNode> makeNodeWithPath(KRStringRef path);

// Renames a store file that failed validation to its path with "_corrupt"
// appended (replacing an older one), so that it is neither used nor saved over.
void moveDamagedStoreFileAside(const FSNode* node);

}  // namespace Quaybell::Database
