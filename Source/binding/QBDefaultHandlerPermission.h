// QBDefaultHandlerPermission.h — the rule of who may change default handlers
// (Quaybell/binding/QBDefaultHandlerPermission.h) as plain functions of the
// entitlement's value, for the exported checks and for tests.
#pragma once

#include <functional>

#include "Quaybell/binding/QBDefaultHandlerPermission.h"

namespace Quaybell::DefaultHandlerPermission {

// Whether the value matches every one given of scheme and content type; no
// value, or neither given: no match.
bool valueMatches(KRTypeRef value, KRStringRef scheme, KRStringRef contentType);

// Whether "newDefaultApps2024" of the feature domain "Quaybell" is on
// (QB_FEATURE_FLAGS, read at each call).
bool defaultAppsFeatureEnabled();

// The scheme "file", in any case: never changed.
bool isFileScheme(KRStringRef scheme);

// The rule. `unentitledMayChange` answers for a caller whose value does not
// match a target that is not protected: whether it has an audit token, is
// not sandboxed with an app container and runs as this process's user or
// root. It is asked only when the decision depends on it.
bool ruleAllows(KRTypeRef value, KRStringRef scheme, KRStringRef contentType, bool categoryStep,
                const std::function<bool()>& unentitledMayChange);

// What unentitledMayChange answers for the process of a token (NULL: no).
bool tokenMayChangeUnentitled(const audit_token_t* token);

}  // namespace Quaybell::DefaultHandlerPermission
