// QBHandlerPrefServices.h — what handler preferences ask of the binding
// evaluator, which installs these bodies when it loads
// (Quaybell::Hooks<HandlerPrefServices>::install).
//
// Entries:
//   contentTypeBindingAllowsOverride (database, content type) → whether the
//     user may choose another default handler for the content type
//     (Quaybell::BindingEvaluator::ContentTypeBindingAllowsOverride over a
//     context of that database). Absent: true, so that stored choices of a
//     process without an evaluator are kept rather than dropped unseen.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "tables/QBHooks.h"

class _QBDatabase;

namespace Quaybell {

struct HandlerPrefServices {
  bool (*contentTypeBindingAllowsOverride)(_QBDatabase* db, KRStringRef contentType) =
      [](_QBDatabase*, KRStringRef) { return true; };
};

inline const HandlerPrefServices& handlerPrefServices() noexcept { return Hooks<HandlerPrefServices>::get(); }

}  // namespace Quaybell
