// QBQueryResult.h — the base of the older object interface's query results
// (an extension point looked up by identifier), so that records can hand
// them out without depending on the layers that extend them.
//
// What it guarantees:
// - It holds no state of its own: its initialiser and its decoding step run
//   first in a subclass's, and add nothing to an archive.
// - A copy is the result itself.
// - Its description ("<%@ %p>") opens the description of every subclass.
#pragma once

#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"

class QB_EXPORT _QBQueryResult : public RZObject {
  RZ_DECLARE_CLASS(_QBQueryResult);

  void encodeWithCoder(RZCoder& coder) const override;
  // "<%@ %p>" with the object's class.
  KRStringRef copyDescription() const override;
  // Results are immutable: a copy is the result itself.
  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }

 protected:
  _QBQueryResult() = default;  // _init
  // The base's part of initWithCoder:; false when the coder has failed.
  [[nodiscard]] static bool decodeQueryResultBase(RZCoder& coder);
};
