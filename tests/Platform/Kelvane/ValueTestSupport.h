// Helpers for the tests of the Kelvane value types: making numbers and
// strings, reading descriptions, and callback records that count retains and
// releases per value.
#pragma once

#include "Kelvane/Kelvane.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

namespace kvtest {

inline std::string text(KRStringRef s) { return s ? KRStringGetCStringPtr(s, kKRStringEncodingUTF8) : "(none)"; }

inline std::string describe(KRTypeRef obj) {
  kr::Ref<KRStringRef> d = kr::adopt(KRCopyDescription(obj));
  return text(d);
}

inline kr::Ref<KRNumberRef> num(int64_t v) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &v)); }
inline kr::Ref<KRNumberRef> dbl(double v) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberFloat64Type, &v)); }
inline kr::Ref<KRStringRef> str(const char* s) {
  return kr::adopt(KRStringCreateWithCString(nullptr, s, kKRStringEncodingUTF8));
}

// The integer value of a number held in a collection.
inline int64_t intOf(const void* number) {
  int64_t v = 0;
  KRNumberGetValue(static_cast<KRNumberRef>(number), kKRNumberSInt64Type, &v);
  return v;
}

// Raw values (small integers cast to pointers) with callbacks that count, per
// value, how many references the collection holds. balanced() is true when
// every retain has been matched by a release.
struct Ledger {
  static inline std::map<uintptr_t, int> held;
  static inline int retains = 0;
  static inline int releases = 0;
  static void reset() {
    held.clear();
    retains = releases = 0;
  }
  static bool balanced() {
    for (auto& [v, n] : held)
      if (n != 0) return false;
    return retains == releases;
  }
  static const void* retain(KRAllocatorRef, const void* v) {
    ++held[reinterpret_cast<uintptr_t>(v)];
    ++retains;
    return v;
  }
  static void release(KRAllocatorRef, const void* v) {
    int& n = held[reinterpret_cast<uintptr_t>(v)];
    EXPECT_GT(n, 0) << "released a value the collection did not hold: " << reinterpret_cast<uintptr_t>(v);
    --n;
    ++releases;
  }
  static KRStringRef describe(const void* v) {
    return KRStringCreateWithCString(nullptr, ("#" + std::to_string(reinterpret_cast<uintptr_t>(v))).c_str(),
                                     kKRStringEncodingUTF8);
  }
  static Boolean equal(const void* a, const void* b) { return a == b; }
  // Few buckets, so that probe runs are long and removals must shift entries.
  static KRHashCode collidingHash(const void* v) { return reinterpret_cast<uintptr_t>(v) % 7; }
  static int heldCount(uintptr_t v) { return held.count(v) ? held[v] : 0; }
};

inline const void* raw(uintptr_t v) { return reinterpret_cast<const void*>(v); }

inline const KRArrayCallBacks kLedgerArrayCallBacks = {0, Ledger::retain, Ledger::release, Ledger::describe,
                                                       Ledger::equal};
inline const KRDictionaryKeyCallBacks kLedgerKeyCallBacks = {0,      Ledger::retain,         Ledger::release,
                                                             Ledger::describe, Ledger::equal, Ledger::collidingHash};
inline const KRDictionaryValueCallBacks kLedgerValueCallBacks = {0, Ledger::retain, Ledger::release,
                                                                 Ledger::describe, Ledger::equal};
inline const KRSetCallBacks kLedgerSetCallBacks = {0,      Ledger::retain, Ledger::release,
                                                   Ledger::describe, Ledger::equal, Ledger::collidingHash};

}  // namespace kvtest
