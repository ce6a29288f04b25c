// An application record's legacy proxy, made by the proxies subsystem through
// its contract, and the intentionally invalid application record that proxies
// without a record pass their questions to.
#include "Quaybell/records/QBApplicationRecord.h"

#include "records/QBApplicationProxyServices.h"

kr::Ref<const kr::Object> QBApplicationRecord::_compatibilityObjectWithContext(QBContext* context, VXStoreTableID,
                                                                               VXStoreUnitID unit, const void*) const {
  return Quaybell::Hooks<Quaybell::ApplicationProxyServices>::get().applicationProxyForUnit(context, unit);
}

kr::Ref<QBApplicationRecord> QBApplicationRecord::_initInvalid() {
  return kr::Ref<QBApplicationRecord>::adopt(new QBApplicationRecord(QBRecord::Invalid{}));
}
