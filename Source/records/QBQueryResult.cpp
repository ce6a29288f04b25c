// The query-result base: no state, an empty archive part and the opening of
// every subclass's description.
#include "Quaybell/records/QBQueryResult.h"

RZ_REGISTER_CLASS(_QBQueryResult, RZObject);

void _QBQueryResult::encodeWithCoder(RZCoder&) const {}

KRStringRef _QBQueryResult::copyDescription() const {
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("<%@ %p>"), rzClass()->nameString(),
                                  static_cast<const void*>(this));
}

bool _QBQueryResult::decodeQueryResultBase(RZCoder& coder) { return !coder.error(); }
