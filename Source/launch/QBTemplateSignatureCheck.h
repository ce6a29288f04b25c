// QBTemplateSignatureCheck.h — whether a template application still carries
// the signature recorded when it was finalized, asked before it is launched.
//
// Template applications are not built on this platform yet, so the answer is
// a configurable one: by default no template application passes (refused
// with an OSStatus error -10827, "no executable"), since an unchecked bundle
// must not run in its proxy's name.
#pragma once

#include "Kelvane/KRBase.h"
#include "Ostrabase/RZError.h"

#include <functional>

// True to go on; false with *error to refuse the launch.
bool _QBTemplateApplicationCheckSignatureBeforeLaunch(KRURLRef templateURL, KRDictionaryRef parameters,
                                                      kr::Ref<const RZError>* error);

namespace Quaybell::Launch {
using TemplateSignatureCheck = std::function<bool(KRURLRef, KRDictionaryRef, kr::Ref<const RZError>*)>;
// Tests: the answer (empty: the default refusal).
void setTemplateSignatureCheckForTesting(TemplateSignatureCheck check);
}  // namespace Quaybell::Launch
