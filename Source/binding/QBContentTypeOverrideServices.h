// QBContentTypeOverrideServices.h — what strong bindings ask of the binding
// evaluator: whether the user may choose another handler for a content type
// (the evaluator's ContentTypeBindingAllowsOverride). The evaluator installs
// its body when its code is loaded
// (Quaybell::Hooks<ContentTypeOverrideServices>::install); until then the
// entry answers yes, as for a type whose best claim does not forbid an
// override. Tests install fakes for a scope with qbtest::ScopedHooks.
#pragma once

#include "Kelvane/KRString.h"
#include "Quaybell/base/QBBase.h"
#include "tables/QBHooks.h"

struct QBContext;

namespace Quaybell {

struct ContentTypeOverrideServices {
  Boolean (*ContentTypeBindingAllowsOverride)(QBContext* context, KRStringRef contentType) =
      [](QBContext*, KRStringRef) -> Boolean { return true; };
};

inline const ContentTypeOverrideServices& contentTypeOverrideServices() noexcept {
  return Hooks<ContentTypeOverrideServices>::get();
}

}  // namespace Quaybell
