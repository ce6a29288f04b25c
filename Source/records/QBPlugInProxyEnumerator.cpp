// The plug-in object enumerator: the extension enumerator's records turned
// into their compatibility objects.
#include "Quaybell/records/QBPlugInProxyEnumerator.h"

#include "Quaybell/base/QBLogging.h"
#include "Quaybell/records/QBRecord.h"

// Walks application extension records for an extension point and hands out each record's
// compatibility object instead of the record. The public factories check their arguments and pass
// them to one private-style maker, which fills the inherited fields. The base enumerator does the
// lookup, and this class converts its result afterwards.
RZ_REGISTER_CLASS(_QBPlugInProxyEnumerator, _QBApplicationExtensionRecordEnumerator);

kr::Ref<_QBPlugInProxyEnumerator> _QBPlugInProxyEnumerator::make(KRStringRef extensionPointIdentifier,
                                                                 uint64_t options, PropertyListFilter filter,
                                                                 QBContext* context) {
  kr::Ref<_QBPlugInProxyEnumerator> made = kr::Ref<_QBPlugInProxyEnumerator>::adopt(new _QBPlugInProxyEnumerator(context));
  made->setFields(extensionPointIdentifier, options, 0, std::move(filter));
  return made;
}

kr::Ref<QBEnumerator> _QBPlugInProxyEnumerator::enumeratorForHookwellProxiesWithExtensionPoint(
    KRStringRef extensionPointIdentifier, uint64_t options) {
  // A missing extension point is logged as a fault and gives an empty enumerator, so the caller
  // still has something to iterate.
  if (!extensionPointIdentifier) {
    QB_LOG_FAULT(*_QBDefaultLog(), "extensionPointID != nil");
    return _QBEmptyEnumerator::make();
  }
  return make(extensionPointIdentifier, options);
}

kr::Ref<QBEnumerator> _QBPlugInProxyEnumerator::enumeratorForHookwellProxiesWithExtensionPoint(
    KRStringRef extensionPointIdentifier, uint64_t options, PropertyListFilter filter) {
  if (!extensionPointIdentifier || !filter) {
    // If both arguments are missing, the extension point is the one reported.
    QB_LOG_FAULT(*_QBDefaultLog(), "%s", extensionPointIdentifier ? "filterBlock != nil" : "extensionPointID != nil");
    return _QBEmptyEnumerator::make();
  }
  return make(extensionPointIdentifier, options, std::move(filter));
}

bool _QBPlugInProxyEnumerator::_getObject(kr::Ref<const kr::Object>* object, uint64_t index, QBContext* context) {
  if (!_QBApplicationExtensionRecordEnumerator::_getObject(object, index, context)) return false;
  // Conversion happens after the base has found the object. An object that is not a QBRecord
  // passes through unchanged.
  if (const auto* record = rz::cast<QBRecord>(object->get())) *object = record->compatibilityObject();
  return true;
}

kr::Ref<QBEnumerator> _QBPlugInProxyEnumerator::makeCopy() const {
  // Calls the maker directly because the public factories would answer a null extension point with
  // an empty enumerator. The real fields are copied in next.
  kr::Ref<_QBPlugInProxyEnumerator> made = make(nullptr, 0);
  copyFieldsTo(*made);
  return kr::Ref<QBEnumerator>(made.get());
}
