// Installs the display-name and localization bodies that layers below this
// one reach through their hooks: a launch's display name (launch), the
// canonical strings and a URL's preferred localizations of kind strings
// (binding), and the platform type class of application category types
// (records, through the tables' URL-property services).
#include "Quaybell/urlproperties/QBDisplayNames.h"
#include "Quaybell/urlproperties/QBURLProperties.h"
#include "binding/QBKindStringServices.h"
#include "filesystem/FSNode.h"
#include "launch/QBLaunchDisplayNameServices.h"
#include "tables/QBURLPropertyServices.h"
#include "urlproperties/QBDisplayNameConstructor.h"
#include "urlproperties/QBDisplayNameFactories.h"
#include "urlproperties/QBStringLocalizer.h"

namespace {

using kr::Ref;

// The platform type class's typeWithIdentifier:, asked afresh each call so
// that a class registered late still answers.
Ref<const kr::Object> typeWithIdentifier(KRStringRef identifier) {
  const _QBJWTypeClassMessages* messages = _QBGetJWTypeClassMessages();
  return messages && messages->typeWithIdentifier ? messages->typeWithIdentifier(identifier) : nullptr;
}

}  // namespace

bool _QBDisplayNameInstallLowerLayerHooks() {
  static const bool installed = [] {
    Quaybell::LaunchDisplayNameServices launch = Quaybell::launchDisplayNameServices();
    launch.unlocalizedNameOfApplication = [](QBContext* context, QBBundleID bundle, const QBBundleData* data,
                                             const FSNode* node) -> KRStringRef {
      if (!context || !data || !node) return nullptr;
      const QBBundleClass bundleClass = data->_clas;
      Ref<_QBDisplayNameConstructor> constructor = Quaybell::displaynames::displayNameConstructorWithContext(
          context, bundle, &bundleClass, node, nullptr, nullptr);
      return constructor ? constructor->unlocalizedNameWithContext(context, false).leak() : nullptr;
    };
    launch.CopyAndConstructAppropriateDisplayName = &CopyAndConstructAppropriateDisplayName;
    Quaybell::Hooks<Quaybell::LaunchDisplayNameServices>::install(launch);

    Quaybell::KindStringServices kinds = Quaybell::kindStringServices();
    kinds._QBStringLocalizer_localizedStringForCanonicalString = [](KRStringRef canonical, KRArrayRef preferred,
                                                                   QBContext* context) -> KRStringRef {
      return canonical ? _QBStringLocalizer::localizedStringForCanonicalString(canonical, preferred, context).leak()
                       : nullptr;
    };
    kinds.qb_preferredLocalizationsForURL = [](KRURLRef url) -> KRArrayRef {
      return url ? qb_preferredLocalizations(url).leak() : nullptr;
    };
    Quaybell::Hooks<Quaybell::KindStringServices>::install(kinds);

    Quaybell::URLPropertyServices services = Quaybell::urlPropertyServices();
    services._QBGetJWTypeClass = []() -> Quaybell::URLPropertyServices::TypeWithIdentifier {
      const _QBJWTypeClassMessages* messages = _QBGetJWTypeClassMessages();
      return messages && messages->typeWithIdentifier ? &typeWithIdentifier : nullptr;
    };
    Quaybell::Hooks<Quaybell::URLPropertyServices>::install(services);
    return true;
  }();
  return installed;
}
