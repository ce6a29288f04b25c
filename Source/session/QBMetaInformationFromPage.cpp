// QBMetaInformationFromPage.cpp — the twenty-three meta-information keys that
// the shared memory page answers, each computed by its getter.
#include "session/QBMetaInformation.h"
#include "session/QBSessionPageReads.h"

#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"

using namespace Quaybell::SharedMemory;

// Computes one meta-information value from the shared memory page by finding the key in a static
// table and calling the getter paired with it. Getters read a header word, or walk the application
// slots to count or collect them. They share one convention: valid comes in true, is cleared when
// the page cannot answer, and a null result with valid still true means the key has no value.
// Every value returned is owned by the caller.
const KRStringRef _kQBSessionIDKey = KRSTR("QBSessionID");
const KRStringRef _kQBApplicationCountKey = KRSTR("QBApplicationCount");
const KRStringRef _kQBVisibleApplicationCountKey = KRSTR("QBVisibleApplicationCount");
const KRStringRef _kQBHiddenApplicationCountKey = KRSTR("QBHiddenApplicationCount");
const KRStringRef _kQBUnhiddenApplicationCountKey = KRSTR("QBUnhiddenApplicationCount");
const KRStringRef _kQBFrontApplicationSeedKey = KRSTR("QBFrontApplicationSeed");
const KRStringRef _kQBMenuBarOwnerApplicationSeedKey = KRSTR("QBMenuBarOwnerApplicationSeed");
const KRStringRef _kQBApplicationListSeedKey = KRSTR("QBApplicationListSeed");
const KRStringRef _kQBVisibleApplicationListSeedKey = KRSTR("QBVisibleApplicationListSeed");
const KRStringRef _kQBDebugLevelKey = KRSTR("QBDebugLevel");
const KRStringRef _kQBSystemProcessASNKey = KRSTR("QBSystemProcessASN");
const KRStringRef _kQBSessionLauncherASNKey = KRSTR("QBSessionLauncherASN");
const KRStringRef _kQBLaunchInProgressKey = KRSTR("QBLaunchInProgress");
const KRStringRef _kQBUserActivityCountKey = KRSTR("QBUserActivityCount");
const KRStringRef _kQBMouseButtonDownKey = KRSTR("QBMouseButtonDown");
const KRStringRef _kQBDisableAllPostLaunchBringForwardRequestsKey = KRSTR("QBDisableAllPostLaunchBringForwardRequests");
const KRStringRef _kQBMetaInfoPXSSessionIDKey = KRSTR("QBPXSSessionID");
const KRStringRef _kQBPermittedFrontASNsArrayKey = KRSTR("QBPermittedFrontASNs");
// The text of this key and the next has no QB prefix. Lookup by content compares this text, not
// the constant's name.
const KRStringRef _kQBUIPresentationModeKey = KRSTR("UIPresentationMode");
const KRStringRef _kQBUIPresentationOptionsKey = KRSTR("UIPresentationOptions");
const KRStringRef _kQBFrontReservationExistsKey = KRSTR("QBFrontReservationExists");
const KRStringRef _kQBApplicationsRecordingOrvaneEventsKey = KRSTR("QBApplicationsRecordingOrvaneEvents");
const KRStringRef _kQBExpectedFrontApplicationASNKey = KRSTR("QBExpectedFrontApplicationASNKey");
// This key has no row in the table below, so the page lookup clears valid for it.
const KRStringRef _kQBMetaProcessShouldNotConnectToQBServerKey = KRSTR("QBMetaProcessShouldNotConnectToQBServerKey");

namespace {

using Getter = KRTypeRef (*)(const QBSharedMemoryPage* page, bool& valid);

// Keeps the 32 bits and reads them as signed, so a header word of 0xFFFFFFFF becomes -1.
KRTypeRef int32Number(uint32_t value) {
  const int32_t v = static_cast<int32_t>(value);
  return KRNumberCreate(nullptr, kKRNumberSInt32Type, &v);
}
// A 32-bit argument is widened without sign first, so 0xFFFFFFFF stays 4294967295 here, unlike in
// int32Number.
KRTypeRef int64Number(uint64_t value) {
  const int64_t v = static_cast<int64_t>(value);
  return KRNumberCreate(nullptr, kKRNumberSInt64Type, &v);
}
// The shared constants are retained so that a caller can release a boolean just as it releases a
// created number.
KRTypeRef boolean(bool value) { return KRRetain(value ? kKRBooleanTrue : kKRBooleanFalse); }
// Zero stands for no seed and gives null with valid untouched, which callers read as a key without
// a value.
KRTypeRef seedOrNone(uint32_t seed) { return seed ? int64Number(seed) : nullptr; }
// The page holds only the low part of the serial number; the high part is passed as 0. A low part
// of 0 means there is none.
KRTypeRef asnOrNone(uint32_t low) { return low ? _QBASNCreate(nullptr, 0, low) : nullptr; }

// A count by slot walk: the number, or no value when the walk tore.
template <class Counted>
KRTypeRef countSlots(const QBSharedMemoryPage* page, bool withPosition, bool& valid, Counted counted) {
  uint32_t n = 0;
  walkSlots(page, withPosition, valid, [&](const SlotValues& v) { n += counted(v) ? 1 : 0; });
  // A torn walk may have counted some slots already, so the partial number is dropped. A complete
  // walk that matches nothing gives the number 0, not null.
  return valid ? int32Number(n) : nullptr;
}

// The serial numbers of the slots with the flag; no value when none has it or
// the walk tore.
KRTypeRef collectSlotsWithFlag(const QBSharedMemoryPage* page, uint32_t flag, bool& valid) {
  // Room for one serial number per slot. The append below has no bounds check of its own, so it
  // relies on the walk reporting no more than kCapacity slots.
  uint32_t lows[kCapacity];
  uint32_t n = 0;
  walkSlots(page, false, valid, [&](const SlotValues& v) {
    // A slot whose low part is 0 is skipped even if its flag bit is set.
    if (v.asnLow != 0 && (v.flags & flag)) lows[n++] = v.asnLow;
  });
  // Both cases return null, but valid tells them apart: false for a torn walk, true when no slot
  // has the flag.
  if (!valid || n == 0) return nullptr;
  return createASNArray(lows, n);
}

KRTypeRef _QBMetaInfoCopySessionID(const QBSharedMemoryPage* p, bool&) { return int32Number(p->header(kSessionOffset)); }
KRTypeRef _QBMetaInfoCopyApplicationCount(const QBSharedMemoryPage* p, bool& valid) {
  // A count past the capacity is not a page to answer from.
  const uint32_t count = p->header(kApplicationCountOffset);
  // A count equal to the capacity is still accepted; only a larger one is refused.
  if (count > kCapacity) {
    valid = false;
    return nullptr;
  }
  return int64Number(count);
}
// Visible means a nonzero position, so the walk is asked for positions too. The hidden flag is not
// looked at.
KRTypeRef _QBMetaInfoCopyVisibleApplicationCount(const QBSharedMemoryPage* p, bool& valid) {
  return countSlots(p, true, valid, [](const SlotValues& v) { return v.position != 0; });
}
// Goes by the flag alone, so a hidden slot with a position is counted both here and among the
// visible ones.
KRTypeRef _QBMetaInfoCopyHiddenApplicationCount(const QBSharedMemoryPage* p, bool& valid) {
  return countSlots(p, false, valid, [](const SlotValues& v) { return (v.flags & kFlagHidden) != 0; });
}
// Needs a position and no hidden flag. With positions 1, 2 and 0 and the flag on the last two
// slots, the visible count is 2, the hidden count 2 and this count 1.
KRTypeRef _QBMetaInfoCopyUnhiddenApplicationCount(const QBSharedMemoryPage* p, bool& valid) {
  return countSlots(p, true, valid,
                    [](const SlotValues& v) { return v.position != 0 && (v.flags & kFlagHidden) == 0; });
}
KRTypeRef _QBMetaInfoCopyFrontApplicationSeed(const QBSharedMemoryPage* p, bool&) {
  return seedOrNone(p->header(kFrontSeedOffset));
}
KRTypeRef _QBMetaInfoCopyMenuBarOwnerApplicationSeed(const QBSharedMemoryPage* p, bool&) {
  return seedOrNone(p->header(kMenuBarOwnerSeedOffset));
}
KRTypeRef _QBMetaInfoCopyApplicationListSeed(const QBSharedMemoryPage* p, bool&) {
  return seedOrNone(p->header(kApplicationListSeedOffset));
}
KRTypeRef _QBMetaInfoCopyVisibleApplicationListSeed(const QBSharedMemoryPage* p, bool&) {
  return seedOrNone(p->header(kVisibleApplicationListSeedOffset));
}
KRTypeRef _QBMetaInfoCopyDebugLevel(const QBSharedMemoryPage* p, bool&) {
  return int32Number(p->header(kDebugLevelOffset));
}
KRTypeRef _QBMetaInfoCopySystemProcessASN(const QBSharedMemoryPage* p, bool&) {
  return asnOrNone(p->header(kSystemProcessLowOffset));
}
KRTypeRef _QBMetaInfoCopySessionLauncherASN(const QBSharedMemoryPage* p, bool&) {
  return asnOrNone(p->header(kSessionLauncherLowOffset));
}
// Bit 0x1 must be set along with the bit for this key: 0x11 gives true, 0x10 gives false. Two
// other getters read the same word under the same condition.
KRTypeRef _QBMetaInfoCopyLaunchInProgress(const QBSharedMemoryPage* p, bool&) {
  const uint32_t flags = p->header(kLaunchProgressFlagsOffset);
  return boolean((flags & 0x1) && (flags & 0x10));
}
KRTypeRef _QBMetaInfoCopyUserActivityCount(const QBSharedMemoryPage* p, bool&) {
  return int32Number(p->header(kUserActivityCountOffset));
}
// Any one of the three bits in 0x7000 is enough once 0x1 is set, so 0x2001 gives true and 0x2000
// gives false.
KRTypeRef _QBMetaInfoCopyMouseButtonDown(const QBSharedMemoryPage* p, bool&) {
  const uint32_t flags = p->header(kLaunchProgressFlagsOffset);
  return boolean((flags & 0x1) && (flags & 0x7000));
}
// The mask covers two separate bits, 0x10000 and 0x40000, and either will do: 0x40001 gives true,
// 0x20001 gives false.
KRTypeRef _QBMetaInfoCopyDisableAllPostLaunchBringForwardRequestsKey(const QBSharedMemoryPage* p, bool&) {
  const uint32_t flags = p->header(kLaunchProgressFlagsOffset);
  return boolean((flags & 0x1) && (flags & 0x50000));
}
KRTypeRef _QBMetaInfoCopyPXSSessionID(const QBSharedMemoryPage* p, bool&) {
  const uint32_t id = p->header(kPXSSessionOffset);
  return id ? int32Number(id) : nullptr;
}
KRTypeRef _QBMetaInfoCopyPermittedFrontASNsKey(const QBSharedMemoryPage* p, bool& valid) {
  return collectSlotsWithFlag(p, kFlagPermittedFront, valid);
}
KRTypeRef _QBMetaInfoCopyUIPresentationMode(const QBSharedMemoryPage* p, bool& valid) {
  KRStringRef mode = QBSharedMemoryPage::GetUIPresentationModeString(p->header(kPresentationModeOffset));
  // A mode without a name counts as unanswerable, not as a missing value, so a dictionary read
  // that includes this key drops its page answer.
  valid = mode != nullptr;
  return mode ? KRRetain(mode) : nullptr;
}
KRTypeRef _QBMetaCopyUIPresentationOptions(const QBSharedMemoryPage* p, bool& valid) {
  valid = true;
  return int32Number(p->header(kPresentationOptionsOffset));
}
KRTypeRef _QBMetaInfoCopyFrontReservationExists(const QBSharedMemoryPage* p, bool& valid) {
  valid = true;
  // The masked word converts to bool, so any nonzero result gives true.
  return boolean(p->header(kMetaInformationFlagsOffset) & kMetaFrontReservation);
}
KRTypeRef _QBMetaInfoCopyRecordingOrvaneEvents(const QBSharedMemoryPage* p, bool& valid) {
  return collectSlotsWithFlag(p, kFlagRecordingEvents, valid);
}
KRTypeRef _QBMetaInfoCopyExpectedFrontASN(const QBSharedMemoryPage* p, bool&) {
  return asnOrNone(p->header(kExpectedFrontLowOffset));
}

struct Entry {
  KRStringRef key;
  Getter getter;
};

// The table is static, so the returned pointer stays good after the call. Row order is visible
// outside through _QBMetaInformationPageKeyAtIndex, and the count follows the rows by itself.
const Entry* table(size_t& count) {
  static const Entry entries[] = {
      {_kQBSessionIDKey, _QBMetaInfoCopySessionID},
      {_kQBApplicationCountKey, _QBMetaInfoCopyApplicationCount},
      {_kQBVisibleApplicationCountKey, _QBMetaInfoCopyVisibleApplicationCount},
      {_kQBHiddenApplicationCountKey, _QBMetaInfoCopyHiddenApplicationCount},
      {_kQBUnhiddenApplicationCountKey, _QBMetaInfoCopyUnhiddenApplicationCount},
      {_kQBFrontApplicationSeedKey, _QBMetaInfoCopyFrontApplicationSeed},
      {_kQBMenuBarOwnerApplicationSeedKey, _QBMetaInfoCopyMenuBarOwnerApplicationSeed},
      {_kQBApplicationListSeedKey, _QBMetaInfoCopyApplicationListSeed},
      {_kQBVisibleApplicationListSeedKey, _QBMetaInfoCopyVisibleApplicationListSeed},
      {_kQBDebugLevelKey, _QBMetaInfoCopyDebugLevel},
      {_kQBSystemProcessASNKey, _QBMetaInfoCopySystemProcessASN},
      {_kQBSessionLauncherASNKey, _QBMetaInfoCopySessionLauncherASN},
      {_kQBLaunchInProgressKey, _QBMetaInfoCopyLaunchInProgress},
      {_kQBUserActivityCountKey, _QBMetaInfoCopyUserActivityCount},
      {_kQBMouseButtonDownKey, _QBMetaInfoCopyMouseButtonDown},
      {_kQBDisableAllPostLaunchBringForwardRequestsKey, _QBMetaInfoCopyDisableAllPostLaunchBringForwardRequestsKey},
      {_kQBMetaInfoPXSSessionIDKey, _QBMetaInfoCopyPXSSessionID},
      {_kQBPermittedFrontASNsArrayKey, _QBMetaInfoCopyPermittedFrontASNsKey},
      {_kQBUIPresentationModeKey, _QBMetaInfoCopyUIPresentationMode},
      {_kQBUIPresentationOptionsKey, _QBMetaCopyUIPresentationOptions},
      {_kQBFrontReservationExistsKey, _QBMetaInfoCopyFrontReservationExists},
      {_kQBApplicationsRecordingOrvaneEventsKey, _QBMetaInfoCopyRecordingOrvaneEvents},
      {_kQBExpectedFrontApplicationASNKey, _QBMetaInfoCopyExpectedFrontASN},
  };
  count = sizeof entries / sizeof entries[0];
  return entries;
}

}  // namespace

KRTypeRef _QBCopyMetaApplicationInformationItemFromSharedMemory(const QBSharedMemoryPage* page, KRStringRef key,
                                                                bool& valid) {
  // Getters use the page without checking it, so a missing page, a page without bytes and a key
  // that is not a string are all stopped here.
  if (!page || !page->bytes() || !key || KRGetTypeID(key) != KRStringGetTypeID()) {
    valid = false;
    return nullptr;
  }
  size_t count = 0;
  const Entry* entries = table(count);
  // Compares pointers first, which is cheap and settles the usual case of a caller passing one of
  // the constants above.
  for (size_t i = 0; i < count; ++i)
    if (entries[i].key == key) return entries[i].getter(page, valid);
  // Then compares content, for an equal string that is a different object.
  for (size_t i = 0; i < count; ++i)
    if (KREqual(entries[i].key, key)) return entries[i].getter(page, valid);
  valid = false;
  return nullptr;
}

// Lists the keys in table order and gives null past the last row, so a caller can count up until
// null. The key is not retained for the caller.
KRStringRef _QBMetaInformationPageKeyAtIndex(size_t index) {
  size_t count = 0;
  const Entry* entries = table(count);
  return index < count ? entries[index].key : nullptr;
}

KRTypeRef _QBCopyMetaApplicationInformationItemFromSharedMemory(QBSharedMemoryRef page, KRStringRef key, bool* valid) {
  // Has to start true, because most getters leave valid alone when they succeed.
  bool answered = true;
  KRTypeRef value = _QBCopyMetaApplicationInformationItemFromSharedMemory(QBSharedMemoryPage::FromRef(page), key, answered);
  // The out parameter is optional. A caller that passes null cannot tell a key without a value
  // from one the page could not answer.
  if (valid) *valid = answered;
  return value;
}
