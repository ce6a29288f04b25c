// QBBundleQuerySupport.h — what the bundle queries do to a proxy before it
// leaves for a peer.
#pragma once

class QBApplicationProxy;

namespace Quaybell::Proxies {

// For a peer (forPeer): redacts the store account identifiers of the
// proxy's record, so that no peer learns them through a query it resolves.
// The process's own results are left as they are.
void prepareForPeer(const QBApplicationProxy* proxy, bool forPeer);

}  // namespace Quaybell::Proxies
