// Application icons: the icon dictionary the icon keys of the bundle give,
// and the alternate icons this platform does not support.
#include "Dispatch/Queue.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "Quaybell/tables/QBLazyPropertyList.h"
#include "base/QBErrors.h"
#include "base/QBImmortal.h"
#include "records/QBApplicationRecordUnit.h"
#include "records/QBRecordValues.h"

using namespace Quaybell;
using Quaybell::Record::Value;
using Quaybell::Record::valueAs;

namespace {

// The primary icon dictionary of the icon keys, joined by the graphic icon
// configuration when they hold one; null without icon keys.
constinit Immortal<dispatch::Queue> gAlternateIconQueue([] {
  return dispatch::Queue::serial("QB alternate icon queue");
});

kr::Ref<KRDictionaryRef> iconDictionaryOf(QBContext* context, QBPlistID iconKeys) {
  if (!iconKeys) return nullptr;
  kr::Ref<const QBPropertyList> icons = _QBLazyPropertyList::lazyPropertyListWithContext(context, iconKeys);
  if (!icons) return nullptr;
  kr::Ref<KRDictionaryRef> primary = valueAs<KRDictionaryRef>(
      icons->objectForKey(KRSTR("KRBundlePrimaryIcon"), RZClass::dictionary()), KRDictionaryGetTypeID());
  kr::Ref<KRDictionaryRef> graphic = valueAs<KRDictionaryRef>(
      icons->objectForKey(KRSTR("GWGraphicIconConfiguration"), RZClass::dictionary()), KRDictionaryGetTypeID());
  if (!graphic) return primary;
  // The configuration first, so that an entry of the primary icon of the
  // same key replaces it.
  kr::Ref<KRMutableDictionaryRef> joined = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(joined.get(), KRSTR("GWGraphicIconConfiguration"), graphic.get());
  if (primary)
    KRDictionaryApplyFunction(
        primary.get(),
        [](const void* key, const void* value, void* into) {
          KRDictionarySetValue(static_cast<KRMutableDictionaryRef>(into), key, value);
        },
        joined.get());
  return kr::adopt(KRDictionaryCreateCopy(nullptr, joined.get()));
}

}  // namespace

kr::Ref<KRDictionaryRef> QBApplicationRecord::iconDictionary() const {
  return valueAs<KRDictionaryRef>(
      fromUnit<Value>(RZSelector::named("iconDictionary"),
                      [](QBContext* context, const QBBundleData& data) {
                        return Record::valueOf(iconDictionaryOf(context, data.iconsDict));
                      }),
      KRDictionaryGetTypeID());
}

void QBApplicationRecord::setAlternateIconName(KRStringRef, const AlternateIconCompletion& completion) const {
  if (completion)
    completion(false, makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, kQBUnimplementedErr, __PRETTY_FUNCTION__,
                                                      __LINE__,
                                                      "This platform does not support setting alternate application "
                                                      "icons.")
                          .get());
}

const dispatch::Queue& QBApplicationRecord::_alternateIconQueue() { return *gAlternateIconQueue; }
