// QBServiceRecordEnumerator.h — the enumeration of the database's menu
// services as service records: every service in store order, or only those
// that accept something on a pasteboard (a send type the pasteboard holds).
//
// What it guarantees: the enumerator bases' (Quaybell/records/
// QBEnumerator.h); the units are gathered once, on the first request; a
// service removed since is skipped. A pasteboard enumeration needs the
// desktop UI's pasteboard class: without it, or for an object that yields no
// pasteboard, preparation fails with POSIX 78 (reported once to the error
// handler). A service without send types never accepts a pasteboard.
#pragma once

#include <vector>

#include "Quaybell/base/QBBase.h"
#include "Quaybell/records/QBEnumerator.h"
#include "VXStore/VXStoreBase.h"

class QB_EXPORT _QBServiceRecordEnumerator final : public _QBRecordEnumerator {
  RZ_DECLARE_CLASS(_QBServiceRecordEnumerator);

  // Every service (context null: the calling thread's current database).
  static kr::Ref<_QBServiceRecordEnumerator> make(QBContext* context = nullptr);
  // The services that accept something on the pasteboard (or on the
  // pasteboard of the object's name).
  static kr::Ref<_QBServiceRecordEnumerator> makeForContentsOfPasteboard(const kr::Object* pasteboard,
                                                                         QBContext* context = nullptr);

  const kr::Object* pasteboard() const noexcept { return pasteboard_.get(); }

 protected:
  QB_NODISCARD bool _prepareWithContext(QBContext* context, kr::Ref<const RZError>* error) override;
  bool _getObject(kr::Ref<const kr::Object>* object, uint64_t index, QBContext* context) override;
  kr::Ref<QBEnumerator> makeCopy() const override;

 private:
  using _QBRecordEnumerator::_QBRecordEnumerator;
  std::vector<VXStoreUnitID> serviceIDs_;
  kr::Ref<const kr::Object> pasteboard_;
};
