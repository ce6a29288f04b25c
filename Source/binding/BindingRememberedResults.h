// BindingRememberedResults.h — the handler queries of a thread answered again
// without a new evaluation while nothing they depend on has changed.
//
// A client's mapped store never changes (a new store is a new database), so
// an evaluation of a content type or URL scheme on it depends only on the
// store and on what its tests with I/O read (the bundles' nodes on disk,
// the region, the eligibility predicates and preferences). The thread keeps
// the identifiers the last few such queries answered, each with the record
// of those tests (AdmissionRecord), and answers a query again with the same
// array while:
// - the context is the same client database (a reference to it is kept, so
//   no other database can take its address);
// - neither the trace file nor reason tracking is on (both change what an
//   evaluation writes or answers);
// - the record is complete (no input beyond the store was read) and every
//   recorded test answers as it did.
// Otherwise the query is evaluated again, as every query of a daemon, of a
// process without one, or on a database pushed by another process is.
#pragma once

#include "Kelvane/KRArray.h"
#include "Quaybell/database/QBContext.h"

namespace Quaybell::BindingEvaluation {

// The identifiers of the bundles bound to the content type (else the URL
// scheme) for the roles, at most limit of them, in rank order: the answer of
// BindingEvaluator::getBoundBundleIdentifiers for an evaluator made with
// CreateWithJWX (else CreateWithURLScheme) with those roles and limit. None
// without a type or scheme, or when nothing binds.
kr::Ref<KRArrayRef> boundBundleIdentifiers(QBContext* context, KRStringRef contentType, KRStringRef scheme,
                                           uint32_t roles, uint64_t limit);

}  // namespace Quaybell::BindingEvaluation
