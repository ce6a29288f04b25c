// The string localizer's class-wide answers.
#include "urlproperties/QBStringLocalizer.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRString.h"
#include "base/QBDefaults.h"

kr::Ref<KRArrayRef> _QBStringLocalizer::preferredLocalizationsForVettrigs() {
  if (!__QBDefaultsGetSharedInstance()->isInVettrigRigInsecure()) return nullptr;
  const char* value = kr::environment::value("QB_PREFERRED_LOCALIZATIONS");
  if (!value) return nullptr;
  kr::Ref<KRStringRef> text = kr::makeString(value);
  if (!text) return nullptr;
  return kr::adopt(KRStringCreateArrayBySeparatingStrings(nullptr, text, KRSTR("||")));
}

namespace {

// The defaults object asks the localizer for the prescribed localizations.
struct InstallPreferredLocalizationsOverride {
  InstallPreferredLocalizationsOverride() {
    Quaybell::defaults::setPreferredLocalizationsOverride(&_QBStringLocalizer::preferredLocalizationsForVettrigs);
  }
} gInstallPreferredLocalizationsOverride;

}  // namespace
