// QBDocumentProxyEvaluation.h — the binding evaluator a document proxy
// stands for (_bindingEvaluatorWithAuditToken:): its URL when the token's
// sandbox may read it (no token: this process's), else its type identifier
// with its name, else the preferred type of its name's extension (an empty
// extension included), else of its MIME type (only without a name), each
// conforming to "public.directory" or "public.data" for a URL; failing all,
// that fallback type, or "public.data".
#pragma once

#include "Quaybell/proxies/QBDocumentProxy.h"
#include "binding/BindingEvaluator.h"

namespace Quaybell::Proxies {

BindingEvaluator documentBindingEvaluator(const QBDocumentProxy& proxy, const audit_token_t* token);

}  // namespace Quaybell::Proxies
