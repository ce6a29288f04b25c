// QBPlugInProxyEnumerator.h — the enumeration of an extension point's
// plug-ins as the older interface's plug-in objects: the extension
// enumerator (Quaybell/records/QBApplicationExtensionRecordEnumerator.h)
// yielding each record's compatibility object instead of the record.
//
// What it guarantees: the extension enumerator's, in the same order; a
// plug-in whose record has no compatibility object (the older interface is
// not in the process) is skipped. A copy is of this class.
#pragma once

#include "Quaybell/records/QBApplicationExtensionRecordEnumerator.h"

class QB_EXPORT _QBPlugInProxyEnumerator final : public _QBApplicationExtensionRecordEnumerator {
  RZ_DECLARE_CLASS(_QBPlugInProxyEnumerator);

  // initWithExtensionPointIdentifier:options:[filter:] (platform: every one).
  static kr::Ref<_QBPlugInProxyEnumerator> make(KRStringRef extensionPointIdentifier, uint64_t options,
                                                PropertyListFilter filter = {}, QBContext* context = nullptr);

  // QBEnumerator's enumeratorForHookwellProxiesWithExtensionPoint:options:
  // [filter:]. The identifier (and, in the second, the filter) is required:
  // without it, a fault is logged and the enumeration is empty.
  static kr::Ref<QBEnumerator> enumeratorForHookwellProxiesWithExtensionPoint(KRStringRef extensionPointIdentifier,
                                                                              uint64_t options);
  static kr::Ref<QBEnumerator> enumeratorForHookwellProxiesWithExtensionPoint(KRStringRef extensionPointIdentifier,
                                                                              uint64_t options,
                                                                              PropertyListFilter filter);

 protected:
  bool _getObject(kr::Ref<const kr::Object>* object, uint64_t index, QBContext* context) override;
  kr::Ref<QBEnumerator> makeCopy() const override;

 private:
  using _QBApplicationExtensionRecordEnumerator::_QBApplicationExtensionRecordEnumerator;
};
