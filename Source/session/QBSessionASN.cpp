// Session identifiers and serial numbers: the own session, the special
// numbers, packing, the canonical number of this process, comparison, wire
// arrays and debug texts.
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQValues.h"
#include "Dispatch/Once.h"
#include "Kelvane/KRArray.h"
#include "Quaybell/base/QBLogging.h"
#include "System/SecuritySession.h"
#include "base/QBASNRealHalves.h"
#include "base/QBLogging.h"
#include "session/QBClientToServerConnection.h"
#include "session/QBSessionASNInternal.h"
#include "session/QBSessionNeighbours.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include "session/QBBodies.h"

namespace {

// Appears only in the crash texts below; no decision depends on it.
constexpr uint32_t kVersionForLogs = 0x10900000;

// ---- The own session --------------------------------------------------------

struct OwnSession {
  QBSessionID id = 0;
  uint32_t attributes = 0;
};

const OwnSession& ownSession() {
  // Runs on the first call only, and the language makes other threads wait until it is done. Both
  // failures stop the process, so callers need no error check and see the same values for the life
  // of the process.
  static const OwnSession own = [] {
    OwnSession s;
    SessionIdentifier id = 0;
    SessionAttributeBits attributes = 0;
    const OSStatus status = SessionGetInfo(kSessionCaller, &id, &attributes);
    if (status != 0) {
      _QBLog(3, "%s(), returned error 0x%x, securitySessionID=0x%lx attrs=%d uid=%d euid=%d.", "GetOurQBSessionIDInit",
             unsigned(status), (unsigned long)id, int(attributes), int(::getuid()), int(::geteuid()));
      Quaybell::LogStatusSetCrashLogInformationString(
          3, "Quaybell: GetOurQBSessionIDInit() returned err #%ld, securitySessionID == 0x%x, vers=%ld uid=%d euid=%d",
          long(status), unsigned(id), long(kVersionForLogs), int(::getuid()), int(::geteuid()));
      std::abort();
    }
    // A call that succeeds but names no session is as fatal as an error, because everything sent
    // to the daemon is tied to a session.
    if (id == kSessionNone) {
      Quaybell::LogStatusSetCrashLogInformationString(
          3,
          "Quaybell: GetOurQBSessionIDInit() SessionGetInfo( callerSecuritySession, ... ) returned noErr but securitySessionID == noSecuritySession, vers=%d uid=%d",
          int(kVersionForLogs), int(::getuid()));
      std::abort();
    }
    s.id = QBSessionID(id);
    s.attributes = attributes;
    return s;
  }();
  return own;
}

// ---- Special numbers and the canonical number --------------------------------

QBASNRef specialASN(uint32_t low) {
  // Three shared objects, made on the first call and never released. The index must be 0, 1 or 2,
  // and it is not checked.
  static QBASNRef numbers[3] = {_QBASNCreate(nullptr, 0, 0), _QBASNCreate(nullptr, 0, 1), _QBASNCreate(nullptr, 0, 2)};
  return numbers[low];
}

// Orders the writers of the two fields below (readers load them alone); nothing nests inside.
std::mutex gCanonicalLock;
// A low half of 0 means that there is no canonical number. The process ID tells whose number it
// is, so that one inherited through a fork is not taken for the child's.
std::atomic<uint32_t> gCanonicalLow{0};
std::atomic<pid_t> gCanonicalPid{0};

void resolveRealHalves(uint32_t& high, uint32_t& low) noexcept { QBGetRealPSNHighAndLow(high, low); }

// Installed when the library installs its bodies, so that serial numbers compare by
// their real halves in every process that links it.
void installResolver() {
  static std::once_flag once;
  std::call_once(once, [] { Quaybell::setASNRealHalvesResolver(&resolveRealHalves); });
}

bool isASN(KRTypeRef object) { return object && KRGetTypeID(object) == _QBASNGetTypeID(); }

}  // namespace

QBSessionID GetOurQBSessionID() { return ownSession().id; }
uint32_t GetOurQBSessionAttributeBits() { return ownSession().attributes; }

QBSessionID NormalizeQBSessionID(QBSessionID session) {
  // With -2 and no graphic access the result stays -2, not 0, so a caller that tests only for 0
  // goes on with it.
  if (session == kQBSessionCaller) return GetOurQBSessionID();
  if (session == kQBSessionCallerWithGraphicAccess)
    return (GetOurQBSessionAttributeBits() & kSessionHasGraphicAccess) ? GetOurQBSessionID() : session;
  return session;
}

// A high half of 1 marks the low half as a process ID; serial numbers given by the daemon have 0
// there.
QBASNRef _QBASNCreateWithPid(KRAllocatorRef allocator, pid_t pid) { return _QBASNCreate(allocator, 1, uint32_t(pid)); }

QBASNRef _QBASNCreateWithUInt64(KRAllocatorRef allocator, uint64_t packed) {
  // The upper 32 bits are the high half: 0x100000123 becomes high 1, low 0x123, that is process
  // 0x123. _QBASNToUInt64 is the reverse.
  return _QBASNCreate(allocator, uint32_t(packed >> 32), uint32_t(packed));
}

QBASNRef _QBASNCreateCopy(KRAllocatorRef allocator, KRTypeRef asn) {
  uint32_t high = 0, low = 0;
  (void)_QBASNExtractHighAndLowParts(asn, &high, &low);
  // Builds a new object from the halves, where the other copy functions below retain a shared one.
  return _QBASNCreate(allocator, high, low);
}

uint64_t _QBASNToUInt64(KRTypeRef asn) {
  uint32_t high = 0, low = 0;
  // The answer 0 is ambiguous: it stands for an object that is not a serial number and also for
  // the number with both halves 0.
  if (!_QBASNExtractHighAndLowParts(asn, &high, &low)) return 0;
  return (uint64_t(high) << 32) | low;
}

// Returns the shared object without a reference for the caller, who must not release it. The Copy
// functions below retain first, and their results must be released.
QBASNRef _QBGetCurrentApplicationASN(void) { return specialASN(2); }
QBASNRef _QBCopyCurrentApplicationASN(void) { return static_cast<QBASNRef>(KRRetain(specialASN(2))); }
QBASNRef _QBCopyNULLApplicationASN(void) { return static_cast<QBASNRef>(KRRetain(specialASN(0))); }
QBASNRef _QBCopySystemApplicationASN(void) { return static_cast<QBASNRef>(KRRetain(specialASN(1))); }

void _QBASNReturnASNForPIDFromWithinStratabased(void) { std::abort(); }

uint64_t normalizedASN(QBSessionID, KRTypeRef asn) {
  uint32_t high = 0, low = 0;
  if (!_QBASNExtractHighAndLowParts(asn, &high, &low)) return 0;
  // Uses the process ID even when a canonical number is known. For process 500 the result is
  // 0x1000001F4.
  if (high == 0 && low == 2) return (uint64_t(1) << 32) | uint32_t(::getpid());
  return (uint64_t(high) << 32) | low;
}

uint32_t GetPSNLow(KRTypeRef asn) {
  uint32_t low = 0;
  (void)_QBASNExtractHighAndLowParts(asn, nullptr, &low);
  return low;
}

KRTypeRef GetQBASNRef(KRTypeRef object, bool nullAllowed) {
  if (!object) {
    if (!nullAllowed) std::fprintf(stderr, "%s, %s is NULL\n", "GetQBASNRef", "asn");
  } else if (!isASN(object)) {
    std::fprintf(stderr, "%s, %s is not the right type\n", "GetQBASNRef", "asn");
  }
  // Returned even after a complaint, so callers still have to cope with null or an object of
  // another type.
  return object;
}

bool DoWeHaveACanonicalPSNForOurProcess() {
  if (gCanonicalLow.load(std::memory_order_acquire) == 0) return false;
  // The low half was loaded first. Because the writer stores it last, a nonzero value guarantees
  // that the process ID belonging to it is visible here.
  if (gCanonicalPid.load(std::memory_order_acquire) != ::getpid()) {
    gCanonicalLow.store(0, std::memory_order_release);  // a forked child has no number of its own yet
    return false;
  }
  return true;
}

uint32_t GetOurCanonicalPSNLowHalf() {
  if (!DoWeHaveACanonicalPSNForOurProcess()) {
    _QBLog(3, "%s(), sOurNormalizedPSNLowHalf == 0", "GetOurCanonicalPSNLowHalf");
    return 0;
  }
  return gCanonicalLow.load(std::memory_order_acquire);
}

bool QBSetCanonicalASNFromCheckIn(KRTypeRef asn) {
  uint32_t high = 0, low = 0;
  // Only a number with high half 0 can be canonical, and a low half of 0 would read as "not set".
  if (!_QBASNExtractHighAndLowParts(asn, &high, &low) || high != 0 || low == 0) return false;
  std::lock_guard<std::mutex> guard(gCanonicalLock);
  // Tested under the lock, so of two check-ins finishing together only one sets the number and the
  // other gets false. After a fork the test fails in the child, which can then set its own.
  if (DoWeHaveACanonicalPSNForOurProcess()) return false;
  // The process ID must be stored before the low half. In the other order a reader could see the
  // new number next to an old process ID and take it for a stranger's.
  gCanonicalPid.store(::getpid(), std::memory_order_release);
  gCanonicalLow.store(low, std::memory_order_release);
  return true;
}

void QBGetRealPSNHighAndLow(uint32_t& high, uint32_t& low) noexcept {
  const uint32_t canonical = gCanonicalLow.load(std::memory_order_acquire);
  // Does the same test as DoWeHaveACanonicalPSNForOurProcess but changes nothing, since this also
  // runs as the resolver for comparisons of serial numbers.
  const bool haveCanonical = canonical != 0 && gCanonicalPid.load(std::memory_order_acquire) == ::getpid();
  // Brings both aliases of this process to one form. With process 500 and canonical low half 0x12,
  // (1, 500) and (0, 2) both become (0, 0x12). Without a canonical number (0, 2) becomes (1, 500),
  // and (1, 500) stays. All other pairs are left alone.
  if (high == 1 && low == uint32_t(::getpid()) && haveCanonical) {
    high = 0;
    low = canonical;
  } else if (high == 0 && low == 2) {
    if (haveCanonical) {
      low = canonical;
    } else {
      high = 1;
      low = uint32_t(::getpid());
    }
  }
}

bool QBGetRealPSNHighAndLow(KRTypeRef asn, uint32_t* high, uint32_t* low) {
  uint32_t h = 0, l = 0;
  const bool ok = _QBASNExtractHighAndLowParts(asn, &h, &l);
  if (ok) QBGetRealPSNHighAndLow(h, l);
  // Written on failure too, so a caller's variables are set whatever the result. Either pointer
  // may be null.
  if (high) *high = h;
  if (low) *low = l;
  return ok;
}

// ---- Comparison -------------------------------------------------------------

int32_t _QBCompareASNs(QBSessionID session, KRTypeRef a, KRTypeRef b) {
  if (a == b) return 0;
  // Objects that are not serial numbers are ordered by address. Two different ones are therefore
  // never called equal, and swapping them turns the sign.
  if (!isASN(a) || !isASN(b)) return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b) ? -1 : 1;
  uint32_t h1, l1, h2, l2;
  QBGetRealPSNHighAndLow(a, &h1, &l1);
  QBGetRealPSNHighAndLow(b, &h2, &l2);
  return _QBCompareASNsLong(session, h1, l1, h2, l2);
}

// Works from cheap to costly: equal halves, numbers of the same kind, the cached page, and at last
// a request to the daemon. 0 means the same application; otherwise the sign gives the order.
int32_t _QBCompareASNsLong(QBSessionID session, uint32_t h1, uint32_t l1, uint32_t h2, uint32_t l2) {
  if (h1 == h2 && l1 == l2) return 0;
  const bool canon = DoWeHaveACanonicalPSNForOurProcess();
  const uint32_t canonical = canon ? GetOurCanonicalPSNLowHalf() : 0;
  const uint32_t self = uint32_t(::getpid());
  bool pageCopied = false;
  // (0, 1) stands for the system process and is replaced by its real low half from the page. If
  // the page has none, the 1 stays, and the test before the page lookups keeps it from being
  // compared as an ordinary number.
  if (h1 == 0 && l1 == 1) {
    pageCopied = true;
    if (uint32_t system = Quaybell::Session::pageSystemProcessLowHalf(session, true)) l1 = system;
  }
  if (h2 == 0 && l2 == 1) {
    // The daemon is asked for the page at most once per comparison: not again when the first
    // number already caused it.
    if (uint32_t system = Quaybell::Session::pageSystemProcessLowHalf(session, !pageCopied)) l2 = system;
    pageCopied = true;
  }
  bool skipQuick = false;
  if (h1 == 1 && l1 == self && canon) {
    h1 = 0;
    l1 = canonical;
    if (h2 == 1 && l2 == self) {
      h2 = 0;
      l2 = canonical;
      skipQuick = true;
    }
  }
  if (!skipQuick) {
    if (h1 == h2 && l1 == l2) return 0;
    if (h1 == 1 && h2 == 1) return int32_t(l1 - l2);
    // Low halves 0 to 2 are special numbers whose values say nothing about order, so only 3 and
    // above are compared directly. The unsigned difference is 0 only for equal halves.
    if (h1 == 0 && h2 == 0 && l1 >= 3 && l2 >= 3) return int32_t(l1 - l2);
  }
  // Settles the aliases that are left, such as (0, 2) on either side or this process's own ID as
  // the second number.
  QBGetRealPSNHighAndLow(h1, l1);
  QBGetRealPSNHighAndLow(h2, l2);
  if (h1 == h2 && l1 != 1 && l2 != 1) return int32_t(l1 - l2);
  (void)pageCopied;
  // One number is a serial number and the other a process ID, so the serial number is turned into
  // its process ID first. If the page lists low half 0x12 with process 500, comparing it with (1,
  // 500) gives 0. An application not on the page gives 0 as its ID and goes on to the daemon.
  if (h1 == 0 && h2 == 1) {
    if (pid_t pid = Quaybell::Session::pageApplicationPid(session, l1)) return int32_t(uint32_t(pid) - l2);
  } else if (h1 == 1 && h2 == 0) {
    if (pid_t pid = Quaybell::Session::pageApplicationPid(session, l2)) return int32_t(l1 - uint32_t(pid));
  }
  // Without a daemon to ask, the pair is told apart by its halves, as when
  // the daemon refuses: "the same application" is never said unchecked.
  const int32_t apart = h1 != h2 ? int32_t(h1 - h2) : int32_t(l1 - l2);
  QBClientToServerConnection server(NormalizeQBSessionID(session));
  if (!server.connection) return apart;
  const auto wire = [](uint32_t high, uint32_t low) -> uint64_t {
    if (high == 0 && low == 2) return uint32_t(::getpid());
    if (high > 1) return 0;
    return (uint64_t(high) << 32) | low;
  };
  dwq_object_t message = createQBMessage(130);
  dwq_dictionary_set_uint64(message, "asn1", wire(h1, l1));
  dwq_dictionary_set_uint64(message, "asn2", wire(h2, l2));
  dwq_object_t reply = server.sendWithReply(message);
  dwq_release(message);
  const int32_t result = dwq_dictionary_get_bool(reply, "success") ? int32_t(dwq_dictionary_get_int64(reply, "result")) : apart;
  dwq_release(reply);
  return result;
}

// ---- Wire arrays ----------------------------------------------------------------

namespace {

dwq_object_t asnArray(KRTypeRef object, bool normalized) {
  if (!object) return nullptr;
  dwq_object_t array = dwq_array_create(nullptr, 0);
  const auto add = [&](KRTypeRef value) {
    if (!isASN(value)) return;
    uint64_t packed = normalized ? normalizedASN(-1, value) : _QBASNToUInt64(value);
    // A packed 0 is left out of the normalized form only; the raw form sends it along.
    if (normalized && packed == 0) return;
    dwq_array_append_uint64(array, packed);
  };
  if (isASN(object)) add(object);
  else if (KRGetTypeID(object) == KRArrayGetTypeID()) {
    auto list = static_cast<KRArrayRef>(object);
    // Goes one level deep: a list inside the list is not a serial number and is skipped by add.
    for (KRIndex i = 0, n = KRArrayGetCount(list); i < n; ++i) add(static_cast<KRTypeRef>(KRArrayGetValueAtIndex(list, i)));
  }
  // Callers get null instead of an empty array when nothing usable was found.
  if (dwq_array_get_count(array) == 0) {
    dwq_release(array);
    return nullptr;
  }
  return array;
}

}  // namespace

dwq_object_t createDWQArrayOfRawASNs(KRTypeRef object) { return asnArray(object, false); }
dwq_object_t createDWQArrayOfNormalizedASNs(KRTypeRef object) { return asnArray(object, true); }

KRArrayRef copyKRArrayOfQBASNsWithRawASNsFromDWQObject(dwq_object_t object) {
  if (dwq_get_type(object) != DWQ_TYPE_ARRAY || dwq_array_get_count(object) == 0) return nullptr;
  KRMutableArrayRef result = KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks);
  dwq_array_apply(object, [&](size_t, dwq_object_t value) {
    // Returning true goes on to the next value, so one bad entry does not cost the rest. If all
    // are skipped, the result is an empty array, not null.
    if (dwq_get_type(value) != DWQ_TYPE_UINT64) return true;
    const uint64_t packed = dwq_uint64_get_value(value);
    if (packed == 0) return true;
    QBASNRef asn = _QBASNCreateWithUInt64(nullptr, packed);
    if (asn) {
      KRArrayAppendValue(result, asn);
      // The array holds its own reference through its callbacks, so the one from the creation is
      // given back.
      KRRelease(asn);
    }
    return true;
  });
  return result;
}

// ---- Debug texts ------------------------------------------------------------------

std::string psnAsString(uint32_t high, uint32_t low) {
  // The longest text, with two halves of eight digits each, takes 34 characters, so it is not cut
  // off.
  char text[64];
  if (high == 0 && low == 0) return "[ kQBNoApp PSN 0x0,0x0] ";
  if (high == 0 && low == 1) return "[ kQBSystem ASN, 0x0,0x1] ";
  if (high == 0 && low == 2) return "[ kQBCurrentApp ASN, 0x0,0x2] ";
  if (high == 0) std::snprintf(text, sizeof text, "[ 0x%x-0x%x] ", high, low);
  else if (high == 1) std::snprintf(text, sizeof text, "[ pid: %u] ", low);
  else std::snprintf(text, sizeof text, "[ INVALID: 0x%x,0x%x] ", high, low);
  return text;
}

std::string psnAsString(KRTypeRef object) {
  if (isASN(object)) {
    uint32_t high = 0, low = 0;
    (void)_QBASNExtractHighAndLowParts(object, &high, &low);
    return psnAsString(high, low);
  }
  if (object && KRGetTypeID(object) == KRArrayGetTypeID()) {
    auto list = static_cast<KRArrayRef>(object);
    std::string text = "{";
    const KRIndex count = KRArrayGetCount(list);
    if (count == 0) text += "(empty)";
    for (KRIndex i = 0; i < count; ++i) {
      if (i) text += ", ";
      // Calls itself for each entry, so inner lists get braces of their own. Each entry ends in a
      // space: processes 5 and 6 read "{[ pid: 5] , [ pid: 6] } ".
      text += psnAsString(static_cast<KRTypeRef>(KRArrayGetValueAtIndex(list, i)));
    }
    return text + "} ";
  }
  // Also the text for an object that is neither a serial number nor an array, not only for null.
  return "[NULL] ";
}

namespace Quaybell::Session {
void resetCanonicalASNForTesting() {
  // Takes the writers' lock, so a reset cannot fall between the two stores of a check-in.
  std::lock_guard<std::mutex> guard(gCanonicalLock);
  gCanonicalLow.store(0);
  gCanonicalPid.store(0);
}
}  // namespace Quaybell::Session

void Quaybell::Installation::installSessionASN() {
  ::installResolver();
}
