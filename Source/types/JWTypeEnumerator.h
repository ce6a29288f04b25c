// JWTypeEnumerator.h — the enumeration of every active type declaration as
// declared type records: the units are gathered once, on the first request,
// and a unit removed since is skipped.
#pragma once

#include <vector>

#include "Quaybell/base/QBBase.h"
#include "Quaybell/records/QBEnumerator.h"

class _QBTypeEnumerator final : public _QBDBEnumerator {
  RZ_DECLARE_CLASS(_QBTypeEnumerator);

  // Over the given context, else the current or the default one.
  static kr::Ref<_QBTypeEnumerator> make(QBContext* context = nullptr);

 protected:
  QB_NODISCARD bool _prepareWithContext(QBContext* context, kr::Ref<const RZError>* error) override;
  bool _getObject(kr::Ref<const kr::Object>* object, uint64_t index, QBContext* context) override;
  // The same class with the gathered units.
  kr::Ref<QBEnumerator> makeCopy() const override;

 private:
  explicit _QBTypeEnumerator(QBContext* context) : _QBDBEnumerator(context) {}
  std::vector<uint32_t> typeIDs_;
};
