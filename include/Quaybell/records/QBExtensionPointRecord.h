// QBExtensionPointRecord.h — the record of an extension-point unit: a named
// place where applications accept extensions (identifier, name, version,
// platform, type, consent policy, SDK dictionary, declaring application),
// read lazily from the unit and cached (Quaybell/records/QBRecord.h); and
// the synthesized record of an extension point without a unit of its own.
//
// What it guarantees:
// - Each property is read once; a unit that is gone reads as the empty
//   values.
// - The lookup finds the highest-priority declaration of an identifier for
//   a platform (and parent); -54 "unknown entitlement" in a process that may
//   not map the database; the search's status otherwise (-10814: none).
// - A synthesized record answers every property itself, never reads a
//   unit, and travels with its identifier: in archives under "identifier",
//   in its persistent identifier after the 28 bytes, so either makes a
//   synthesized record with the same identifier again.
// - compatibilityObject is a new QBExtensionPoint over the record on every
//   call, not detached.
// - The extension point of the current process is looked up once found and
//   kept (under one lock) until it is set again; a miss is not kept.
#pragma once

#include <string_view>

#include "Kelvane/KRString.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/records/QBRecord.h"
#include "Quaybell/tables/QBPropertyList.h"

class QBApplicationRecord;

class QB_EXPORT QBExtensionPointRecord : public QBRecord {
  RZ_DECLARE_CLASS(QBExtensionPointRecord);

  // The record of the unit of the table (attached; null context: no database).
  static kr::Ref<QBExtensionPointRecord> make(QBContext* context, VXStoreUnitID unit);
  static kr::Ref<const QBExtensionPointRecord> initWithCoder(RZCoder& coder);
  // initWithIdentifier:platform:parentAppRecord:error: in the calling
  // thread's current database (parent null: any).
  static kr::Ref<QBExtensionPointRecord> initWithIdentifier(KRStringRef identifier, uint32_t platform,
                                                            const QBRecord* parentAppRecord,
                                                            kr::Ref<const RZError>* outError);
  // initWithIdentifier:parentAppRecord:error: — on the process's own platform.
  static kr::Ref<QBExtensionPointRecord> initWithIdentifier(KRStringRef identifier, const QBRecord* parentAppRecord,
                                                            kr::Ref<const RZError>* outError);
  // The platform lookups without one use: 6 for a WenOS application on the
  // desktop (never on this system), else the process's active platform.
  static uint32_t platformForCurrentProcess() noexcept;

  // ---- The extension point the running process serves ----
  // The stored record, else (when the process may map the database) the
  // extension point of the process's bundle record when it is an extension,
  // stored once found; else null, looked for again next time.
  static kr::Ref<const QBExtensionPointRecord> extensionPointRecordForCurrentProcess();
  static void setExtensionPointRecordForCurrentProcess(const QBExtensionPointRecord* record);
  static bool isCurrentProcessAnApplicationExtension();
  // The main bundle's extension point identifier, without the database;
  // null outside a bundle whose path extension is "appex" (any case).
  static kr::Ref<KRStringRef> identifierForCurrentProcess();
  // The same rule over a bundle's path and its Info dictionary's
  // "RZExtension" value (of any shape).
  static kr::Ref<KRStringRef> _identifierForBundle(std::string_view bundlePath, const kr::Object* extensionSection);

  virtual kr::Ref<KRStringRef> identifier() const;
  virtual kr::Ref<KRStringRef> name() const;
  // Major.minor[.bug-fix]; null for 0.0.0.
  virtual kr::Ref<KRStringRef> version() const;
  virtual uint32_t platform() const;
  virtual kr::Ref<QBApplicationRecord> parentAppRecord() const;
  // 0 internal, 1 public, 2 third party.
  virtual uint32_t extensionPointType() const;
  // 0 deny, 1 prompt with the container's personality, 2 with the host's.
  virtual uint32_t QVDPolicy() const;
  virtual kr::Ref<const QBPropertyList> SDKDictionary() const;

 protected:
  using QBRecord::QBRecord;
  const RZPropertyTable& _resolvingMethods() const override;
  void addPropertyClasses(std::vector<const RZClass*>& classes) const override;
  kr::Ref<QBRecord> makeCopy(QBContext* context) const override;
  void _detachFromContext(QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                          const void* bytes) const override;
  kr::Ref<const kr::Object> _compatibilityObjectWithContext(QBContext* context, VXStoreTableID table,
                                                            VXStoreUnitID unit, const void* bytes) const override;
};

class QB_EXPORT _QBSynthesizedExtensionPointRecord final : public QBExtensionPointRecord {
  RZ_DECLARE_CLASS(_QBSynthesizedExtensionPointRecord);

  // initWithIdentifier: — over unit 0 of the extension-point table of the
  // context (null: the calling thread's current database); null only when no
  // database can be opened.
  static kr::Ref<_QBSynthesizedExtensionPointRecord> initWithIdentifier(KRStringRef identifier,
                                                                        QBContext* context = nullptr);
  static kr::Ref<const _QBSynthesizedExtensionPointRecord> initWithCoder(RZCoder& coder);

  kr::Ref<KRStringRef> identifier() const override { return identifier_; }
  kr::Ref<KRStringRef> name() const override { return identifier_; }
  kr::Ref<KRStringRef> version() const override { return kr::makeString("1.0"); }
  uint32_t platform() const override;
  kr::Ref<QBApplicationRecord> parentAppRecord() const override { return nullptr; }
  uint32_t extensionPointType() const override { return 2; }
  uint32_t QVDPolicy() const override { return 1; }
  kr::Ref<const QBPropertyList> SDKDictionary() const override;
  void encodeWithCoder(RZCoder& coder) const override;

 protected:
  kr::Ref<KRDataRef> _persistentIdentifierWithContext(QBContext* context, VXStoreTableID table, VXStoreUnitID unit,
                                                      const void* bytes) const override;
  kr::Ref<QBRecord> makeCopy(QBContext* context) const override;

 private:
  friend class QBExtensionPointRecord;
  using QBExtensionPointRecord::QBExtensionPointRecord;
  kr::Ref<KRStringRef> identifier_;
};
