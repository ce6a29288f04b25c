// QBApplicationLists.h — the applications of the database by a predicate or
// by their item flags, and every URL scheme the database knows with the URL
// of its default handler.
//
// What the functions guarantee:
// - They only read the database the process maps, on the caller's thread,
//   opening a context of the default service domain; the containers' states
//   are refreshed first, and only viable applications are visited (a bundle
//   in an unsupported location or format, or on an unmounted container,
//   never is).
// - Arrays are handed out owned; an array is never empty: null instead.
// - A missing required argument is a programming error (an assertion
//   failure), never a status.
#pragma once

#include <functional>

#include "Quaybell/base/QBBase.h"
#include "Quaybell/tables/QBBundleData.h"

struct QBContext;

// Whether the bundle matches; it may stop the walk.
using QBApplicationPredicate =
    std::function<bool(QBContext* context, QBBundleID unit, const QBBundleData* data, bool* stop)>;

QB_EXTERN_C_BEGIN

// The URLs of the applications the predicate accepts, in store order: 0 with
// the array (null when none matched) in *outURLs, else the status of opening
// the database or of the container refresh.
QB_NODISCARD QB_EXPORT OSStatus _QBCopyMatchingApplicationURLs(KRArrayRef* outURLs,
                                                               const QBApplicationPredicate& predicate);
// The applications whose item flags (with kQBBundleItemHasUnsupportedFormat
// where the bundle cannot run here), masked, equal value; null when none or
// on failure.
QB_EXPORT KRArrayRef _QBCopyApplicationURLsWithInfoFlags(QBBundleItemFlags mask, QBBundleItemFlags value);
QB_NODISCARD QB_EXPORT OSStatus _QBCopyAllApplicationURLs(KRArrayRef* outURLs);
// Every scheme of the URL-scheme binding map, and with the handler array
// asked for only the schemes that have a default handler, paired by index
// with its URL. 0 and nothing else when neither array is asked for; -10814
// when no scheme is entered; -108 when an array cannot be made; else the
// status of opening the database or of the container refresh.
QB_NODISCARD QB_EXPORT OSStatus _QBCopySchemesAndHandlerURLs(KRArrayRef* outSchemes, KRArrayRef* outHandlerURLs);

QB_EXTERN_C_END
