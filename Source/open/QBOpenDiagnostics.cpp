// The diagnostics table of the open path, recorded only in the test harness.
#include "Quaybell/open/QBOpenDiagnostics.h"

#include <mutex>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBDefaults.h"
#include "base/QBAssertions.h"

namespace Quaybell::Open {

struct DiagnosticsTable::State {
  mutable std::mutex lock;  // guards table; nothing nests inside
  kr::Ref<KRMutableDictionaryRef> table;  // number → value, or none
};

namespace {

kr::Ref<KRNumberRef> keyOf(int type) {
  const int64_t value = type;
  return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value));
}

kr::Ref<KRMutableDictionaryRef> emptyTable() {
  return kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
}

bool inHarness() { return _QBDefaults::sharedInstance()->isInVettrigRigInsecure(); }

DiagnosticsTable& processTable() {
  // The table is never deleted, so threads still running while the process exits can go on using
  // it.
  static DiagnosticsTable* const table = new DiagnosticsTable();  // lives for the process
  return *table;
}

}  // namespace

DiagnosticsTable::DiagnosticsTable() : state_(new State()) {}
DiagnosticsTable::~DiagnosticsTable() { delete state_; }

void DiagnosticsTable::set(int type, KRTypeRef value) {
  if (type == _QBOpen2DiagnosticsAll) {
    // The class is checked before the cast below, since the value arrives as an untyped object.
    if (value && KRGetTypeID(value) != KRDictionaryGetTypeID())
      raiseAssertionFailure("_QBOpen2SetDiagnostics", "QBOpenDiagnostics.cpp",
                            "Attempted to set entire diagnostics dictionary to an object that wasn't a dictionary.");
    // The replacement is copied before the lock is taken, which keeps the locked part short. A
    // null value leaves no table at all, not an empty one.
    kr::Ref<KRMutableDictionaryRef> replacement =
        value ? kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, static_cast<KRDictionaryRef>(value))) : nullptr;
    const std::lock_guard<std::mutex> guard(state_->lock);
    state_->table = std::move(replacement);
    return;
  }
  const kr::Ref<KRNumberRef> key = keyOf(type);
  const std::lock_guard<std::mutex> guard(state_->lock);
  if (!state_->table) state_->table = emptyTable();
  if (value)
    KRDictionarySetValue(state_->table.get(), key.get(), value);
  else
    KRDictionaryRemoveValue(state_->table.get(), key.get());
}

void DiagnosticsTable::append(int type, KRTypeRef value) {
  // Appending has no meaning for the whole table, so that number is ignored, as is a null value.
  if (!value || type == _QBOpen2DiagnosticsAll) return;
  const kr::Ref<KRNumberRef> key = keyOf(type);
  const std::lock_guard<std::mutex> guard(state_->lock);
  if (!state_->table) state_->table = emptyTable();
  const auto existing = static_cast<KRTypeRef>(KRDictionaryGetValue(state_->table.get(), key.get()));
  // A new array replaces the stored one instead of growing it, because copy() may have handed the
  // old one to a reader. Appending A and then B under one number stores [A], then [A, B]. A stored
  // value that is not an array is discarded and the list starts afresh.
  const kr::Ref<KRMutableArrayRef> values =
      existing && KRGetTypeID(existing) == KRArrayGetTypeID()
          ? kr::adopt(KRArrayCreateMutableCopy(nullptr, 0, static_cast<KRArrayRef>(existing)))
          : kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  KRArrayAppendValue(values.get(), value);
  KRDictionarySetValue(state_->table.get(), key.get(), kr::adopt(KRArrayCreateCopy(nullptr, values.get())).get());
}

KRTypeRef DiagnosticsTable::copy(int type) const {
  const std::lock_guard<std::mutex> guard(state_->lock);
  if (!state_->table) return nullptr;
  // The whole table is handed out as a copy, so that the reader never sees
  // it change under a writer.
  if (type == _QBOpen2DiagnosticsAll) return KRDictionaryCreateCopy(nullptr, state_->table.get());
  const auto value = static_cast<KRTypeRef>(KRDictionaryGetValue(state_->table.get(), keyOf(type).get()));
  // The value is retained while the lock is still held; otherwise a writer could release it before
  // the caller owns it. The caller must release the result.
  return value ? KRRetain(value) : nullptr;
}

void appendOpenDiagnostic(int type, KRTypeRef value) {
  if (inHarness()) processTable().append(type, value);
}

}  // namespace Quaybell::Open

void _QBOpen2SetDiagnostics(int type, KRTypeRef value) {
  if (Quaybell::Open::inHarness()) Quaybell::Open::processTable().set(type, value);
}

KRTypeRef _QBOpen2CopyDiagnostics(int type) {
  return Quaybell::Open::inHarness() ? Quaybell::Open::processTable().copy(type) : nullptr;
}
