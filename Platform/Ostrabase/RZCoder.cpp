// The coder interface's defaults: a coder that only writes treats reading as
// a programming error, and the reverse.
#include "Ostrabase/RZCoder.h"

#include "RZInternal.h"

#include <vector>

// Supplies the fallbacks of a coder: each encode or decode method left at its default aborts the
// process with a message naming it, so a subclass must override the ones its callers use. The
// set-based decodeObjectOfClasses does real work, turning its set into a list and passing it to
// the span form.
RZ_REGISTER_CLASS(RZCoder, RZObject);

namespace {
// Being noreturn lets the defaults with a result type end without a return statement.
[[noreturn]] void notWriting(const char* function) {
  rz::detail::programmingError(function, "this coder does not write archives");
}
[[noreturn]] void notReading(const char* function) {
  rz::detail::programmingError(function, "this coder does not read archives");
}
}  // namespace

void RZCoder::encodeObject(const kr::Object*, KRStringRef) { notWriting(__func__); }
void RZCoder::encodeBool(bool, KRStringRef) { notWriting(__func__); }
void RZCoder::encodeInt32(int32_t, KRStringRef) { notWriting(__func__); }
void RZCoder::encodeInt64(int64_t, KRStringRef) { notWriting(__func__); }
void RZCoder::encodeDouble(double, KRStringRef) { notWriting(__func__); }
void RZCoder::encodeBytes(const uint8_t*, size_t, KRStringRef) { notWriting(__func__); }

bool RZCoder::containsValueForKey(KRStringRef) const { notReading(__func__); }
kr::Ref<const kr::Object> RZCoder::decodeObjectOfClasses(std::span<const RZClass* const>, KRStringRef) {
  notReading(__func__);
}
kr::Ref<const kr::Object> RZCoder::decodeObjectForKey(KRStringRef) { notReading(__func__); }
bool RZCoder::decodeBoolForKey(KRStringRef) { notReading(__func__); }
int32_t RZCoder::decodeInt32ForKey(KRStringRef) { notReading(__func__); }
int64_t RZCoder::decodeInt64ForKey(KRStringRef) { notReading(__func__); }
double RZCoder::decodeDoubleForKey(KRStringRef) { notReading(__func__); }
const uint8_t* RZCoder::decodeBytesForKey(KRStringRef, size_t*) { notReading(__func__); }
void RZCoder::failWithError(const RZError*) { notReading(__func__); }
// Unlike the methods above, this and the policy answer quietly, so they can be asked of a coder
// that only writes.
const RZError* RZCoder::error() const noexcept { return nullptr; }
RZDecodingFailurePolicy RZCoder::decodingFailurePolicy() const noexcept {
  return RZDecodingFailurePolicy::setErrorAndReturn;
}

kr::Ref<const kr::Object> RZCoder::decodeObjectOfClasses(KRSetRef classes, KRStringRef key) {
  std::vector<const RZClass*> list;
  if (classes) {
    // Sized before the call below, which fills the buffer without being told its length.
    std::vector<const void*> members(static_cast<size_t>(KRSetGetCount(classes)));
    KRSetGetValues(classes, members.data());
    for (const void* m : members)
      if (m && static_cast<const kr::Object*>(m)->typeID() == RZClass::staticTypeID())
        list.push_back(static_cast<const RZClass*>(m));
  }
  // A null set, or one without classes, arrives here as an empty list. The explicit span selects
  // the other overload; passing the set would call this method again.
  return decodeObjectOfClasses(std::span<const RZClass* const>(list), key);
}
