// QBTemplateSignatureCheck.h — whether a template application still carries
// the signature recorded when it was finalized, asked before it is launched.
//
// The template-application subsystem sits above launch and installs the real
// check when the library installs its bodies. Until then (a program without it) no
// template application passes: the answer is an OSStatus error -10827 ("no
// executable"), since an unchecked bundle must not run in its proxy's name.
#pragma once

#include "Quaybell/base/QBBase.h"
#include "Kelvane/KRBase.h"
#include "Ostrabase/RZError.h"

#include <functional>

namespace Quaybell::Launch {
using TemplateSignatureCheck = std::function<bool(KRURLRef, KRDictionaryRef, kr::Ref<const RZError>*)>;

// True to go on; false with *error to refuse the launch.
QB_NODISCARD bool checkTemplateSignatureBeforeLaunch(KRURLRef templateURL, KRDictionaryRef parameters,
                                        kr::Ref<const RZError>* error);
// The check of the subsystem that provides it (installed once, at load).
void installTemplateSignatureCheck(TemplateSignatureCheck check);
bool templateSignatureCheckInstalled();
// Tests: the answer in place of the installed one (empty: the installed one,
// or the default refusal).
void setTemplateSignatureCheckForTesting(TemplateSignatureCheck check);
}  // namespace Quaybell::Launch
