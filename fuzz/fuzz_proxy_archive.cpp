// Archives of queries, query results and plug-in proxies from another
// process (outside input): only the allowed classes decode; whatever
// decodes answers its questions, archives again, and decodes to an object
// of the same class that is equal to it where the class compares values.
#include <cstdint>

#include "Kelvane/KRData.h"
#include "Log/Sink.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Quaybell/proxies/QBHookwellProxy.h"
#include "Quaybell/proxies/QBPlugInQueryWithQueryDictionary.h"
#include "base/QBSecureCoding.h"
#include "FuzzCheck.h"

namespace {

const RZClass* const* allowed() {
  static const RZClass* const classes[] = {
      _QBQuery::staticClass(),          _QBQueryResult::staticClass(),
      QBPlugInQueryAll::staticClass(),  QBPlugInQueryAllUnits::staticClass(),
      QBPlugInQueryWithIdentifier::staticClass(), QBPlugInQueryWithURL::staticClass(),
      QBPlugInQueryWithUnits::staticClass(), QBPlugInQueryWithQueryDictionary::staticClass(),
      QBPlugInQueryAllUnitsResult::staticClass(), _QBQueryResultWithPropertyList::staticClass(),
      QBHookwellProxy::staticClass(),   QBVPNPluginProxy::staticClass(),
      nullptr};
  return classes;
}

kr::Ref<const kr::Object> decode(KRDataRef data) {
  static kr::Ref<KRSetRef> classes = rz::classSet({_QBQuery::staticClass(), _QBQueryResult::staticClass()});
  kr::Ref<const kr::Object> object = RZKeyedUnarchiver::unarchivedObjectOfClasses(classes.get(), data, nullptr);
  check(!object || rz::cast<_QBQuery>(object.get()) || rz::cast<_QBQueryResult>(object.get()));
  return object;
}

void ask(const QBHookwellProxy& proxy) {
  (void)proxy.hookwellDictionary();
  (void)proxy.infoPlist();
  (void)proxy.boundIconsDictionary();
  (void)proxy.pluginCanProvideIcon();
  (void)proxy.platform();
  (void)proxy.teamID();
  for (int64_t scope : {0, 1, 2, 3})
    for (const RZClass* cls : {static_cast<const RZClass*>(nullptr), RZClass::string(), RZClass::dictionary()})
      (void)proxy.objectForInfoDictionaryKey(KRSTR("Kind"), cls, scope);
  kr::Ref<KRStringRef> description = kr::adopt(proxy.copyDescription());
  check(description != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static Log::CaptureSink* quiet = new Log::CaptureSink(Log::Level::Fault);
  for (const RZClass* const* cls = allowed(); *cls; ++cls) (void)*cls;
  quiet->clear();
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes, static_cast<KRIndex>(size)));
  kr::Ref<const kr::Object> object = decode(data.get());
  if (!object) return 0;
  if (const auto* proxy = rz::cast<QBHookwellProxy>(object.get())) ask(*proxy);
  if (const auto* list = rz::cast<_QBQueryResultWithPropertyList>(object.get()))
    (void)list->propertyListWithClass(RZClass::dictionary(), RZClass::string());

  kr::Ref<KRDataRef> again = RZKeyedArchiver::archivedDataWithRootObject(object.get(), true, nullptr);
  check(again != nullptr);
  kr::Ref<const kr::Object> second = decode(again.get());
  check(second != nullptr);
  check(rz::classOf(second.get()) == rz::classOf(object.get()));
  if (rz::cast<_QBQuery>(object.get())) {
    check(KREqual(second.get(), object.get()));
    check(KRHash(second.get()) == KRHash(object.get()));
  }
  if (const auto* proxy = rz::cast<QBHookwellProxy>(object.get()); proxy && proxy->pluginUUID())
    check(KREqual(second.get(), object.get()));
  return 0;
}
