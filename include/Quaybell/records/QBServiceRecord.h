// QBServiceRecord.h — the record of a service unit: one menu service that a
// bundle declares (the message and port that run it, its menu item title and
// key equivalent, the types it accepts and returns, its timeout), read
// lazily from the unit and cached (Quaybell/records/QBRecord.h).
//
// What it guarantees:
// - Every property read from the unit is read once; a unit that is gone, or
//   is not a service unit of the service table's size, reads as the empty
//   values (a timeout of 30 seconds).
// - The key equivalent is parsed from the stored text by one rule
//   (_getKeyEquivalent) that reads any text safely: modifiers before the key,
//   the first printable character (or any character past ASCII) as the key,
//   an upper-case letter as its lower case with Shift.
// - A bundle record that hands out its services (QBBundleRecord::
//   serviceRecords) sets itself as the weak declaring bundle: the record then
//   answers that bundle without a lookup and without keeping it alive; copies
//   carry the reference, archives do not.
// - Made from a unit or a persistent identifier of the service table; an
//   archive decodes detached, holding what its sender read.
#pragma once

#include <functional>

#include "Kelvane/KROrderedSet.h"
#include "Ostrabase/RZError.h"
#include "Kelvane/KRString.h"
#include "Quaybell/records/QBOwnerRecordReference.h"
#include "Quaybell/records/QBRecord.h"

class QBBundleRecord;

// Modifier bits of a key equivalent.
enum : uint64_t {
  kQBServiceModifierShift = 0x20000,
  kQBServiceModifierControl = 0x40000,
  kQBServiceModifierOption = 0x80000,
  kQBServiceModifierCommand = 0x100000,
};

class QB_EXPORT QBServiceRecord : public QBRecord {
  RZ_DECLARE_CLASS(QBServiceRecord);

  // The record of the unit of the table (attached; null context: no database).
  static kr::Ref<QBServiceRecord> make(QBContext* context, VXStoreUnitID unit);
  static kr::Ref<const QBServiceRecord> initWithCoder(RZCoder& coder);

  // ---- Read from the unit (once) ----
  kr::Ref<KRStringRef> message() const;
  kr::Ref<KRStringRef> portName() const;
  // The menu item text after its first "/" (the submenu's name), when it has one.
  kr::Ref<KRStringRef> localizedMenuItemTitle() const;
  // The type identifiers of the send and return type lists, in list order;
  // empty without a list.
  kr::Ref<KROrderedSetRef> sendTypeIdentifiers() const;
  kr::Ref<KROrderedSetRef> returnTypeIdentifiers() const;
  // The key as a string of one character; "" without a key text or key.
  kr::Ref<KRStringRef> keyEquivalent() const;
  // Command with the parsed modifiers when the unit has a key text, else 0.
  uint64_t keyEquivalentModifierMask() const;
  kr::Ref<KRStringRef> userData() const;
  // Seconds: the stored milliseconds / 1000; 30 when the stored value is
  // below 1.
  double timeout() const;
  uint8_t _rawFlags() const;
  // The declaring bundle read from the unit: the built-in types bundle's
  // record, or an application record; null for another bundle class (logged)
  // and while a weak declaring bundle is set.
  kr::Ref<QBBundleRecord> _declaringBundleRecord() const;

  // ---- Computed ----
  // The weak declaring bundle while it lives, else _declaringBundleRecord.
  kr::Ref<QBBundleRecord> declaringBundleRecord() const;
  void setWeakDeclaringBundleRecord(const QBBundleRecord* bundle) const;
  kr::Ref<KRStringRef> localizedMenuItemTitleWithPreferredLocalizations(KRArrayRef) const {
    return localizedMenuItemTitle();
  }
  // Either service flag ("restricted", "denylist-restricted").
  bool isRestricted() const { return (_rawFlags() & 0x3) != 0; }

  // ---- Running the service ----
  // Called exactly once: whether the service ran, and why not.
  using CompletionHandler = std::function<void(bool performed, const RZError* error)>;
  // Runs the service on the pasteboard (by its name). The unit's values are
  // read under the records' lock; the provider is reached outside it. A
  // provider that accepts connections gets the request at once, on the
  // caller's thread; otherwise its application (the declaring bundle's URL)
  // is opened and the request follows once the provider accepts connections,
  // or after 30 seconds, on the open's completion queue. No attached record
  // or no declaring bundle: NO with -10814; a failed open: NO with its error;
  // a failed request: NO with -10810 and the provider's text.
  void invokeWithContentsOfPasteboard(const kr::Object* pasteboard, CompletionHandler completion) const;
  void _invokeWithPasteboardNamed(KRStringRef pasteboardName, CompletionHandler completion) const;

  // The key (0: none) and modifiers of a key-equivalent text (null: none).
  static void _getKeyEquivalent(UniChar* outKey, uint64_t* outModifiers, KRStringRef text);

 protected:
  using QBRecord::QBRecord;
  const RZPropertyTable& _resolvingMethods() const override;
  void addPropertyClasses(std::vector<const RZClass*>& classes) const override;
  kr::Ref<QBRecord> makeCopy(QBContext* context) const override;
  void _detachFromContext(QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                          const void* bytes) const override;

 private:
  mutable Quaybell::Record::OwnerRecordReference weakDeclaringBundleRecord_;
};
