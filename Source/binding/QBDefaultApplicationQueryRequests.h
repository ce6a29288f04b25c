// QBDefaultApplicationQueryRequests.h — the read-service request that asks
// the daemon whether the calling application is a category's default:
//   getCurrentApplicationDefaultInfoForCategory:completion: (category
//     number) reply (QBDefaultApplicationQueryResult or none, error or none).
// The caller is the process at the other end of the connection (its audit
// token): not an application gives -50 "process is not an app"; an
// application whose default-apps claim lacks the category gives -50 "App
// not a candidate for this category, so will never be the default"; one
// without a bundle identifier is refused with -50 and nothing stored.
#pragma once

namespace Quaybell::DefaultAppQuery {
inline constexpr const char* kGetCurrentApplicationDefaultInfoForCategory =
    "getCurrentApplicationDefaultInfoForCategory:completion:";
}  // namespace Quaybell::DefaultAppQuery
