// QBBundleQuery.h — the queries through which the workspace enumerates
// bundles and applications and asks whether an application is installed:
// the current process's proxy, bundle proxies of a type, application proxies
// (of a type, with flags, for an identifier), and the is-installed question.
//
// What they guarantee:
// - Each is an immutable, secure-codable value (QBQuery.h); a decoded
//   query is never legacy. Equal queries have equal hashes.
// - Enumeration runs on the caller's thread against its own database context
//   and reports every failure through the block (result null, error set):
//   -120 (no bundle URL for the current process), 110 in
//   "QBApplicationWorkspaceErrorDomain" (a bundle type that is not
//   enumerated), -50 (no identifier), -54 (is-installed without identifier),
//   the enumeration's own status, the context's error. It stops as soon as
//   the block answers false.
// - Results resolved for a peer (a connection given) carry redacted store
//   account identifiers.
// - The type of an application-proxies-of-type query does not narrow what it
//   yields (peers rely on it).
#pragma once

#include <cstdint>

#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/proxies/QBBundleProxy.h"
#include "Quaybell/proxies/QBQuery.h"
#include "Quaybell/tables/QBBundleData.h"

// Codes of the older interface's own error domain
// (QBApplicationWorkspaceErrorDomain, Quaybell/base/QBErrors.h).
enum : int64_t {
  QBApplicationWorkspaceErrorUnsupportedEnumerationType = 110,
  QBApplicationWorkspaceErrorPluginUnitsMismatch = 114,
};

class QB_EXPORT _QBBundleQuery : public _QBQuery {
  RZ_DECLARE_CLASS(_QBBundleQuery);

 protected:
  _QBBundleQuery() = default;
};

class QB_EXPORT _QBCurrentBundleProxyQuery final : public _QBBundleQuery {
  RZ_DECLARE_CLASS(_QBCurrentBundleProxyQuery);

  static const _QBCurrentBundleProxyQuery* currentBundleProxyQuery();
  static double cacheInterval() noexcept { return 5.0; }
  static kr::Ref<const _QBCurrentBundleProxyQuery> initWithCoder(RZCoder& coder);
  void _enumerateWithDWQConnection(RZDWQConnection* connection, const ResultBlock& block) const override;

 private:
  _QBCurrentBundleProxyQuery() = default;
};

class QB_EXPORT _QBBundleProxiesOfTypeQuery final : public _QBBundleQuery {
  RZ_DECLARE_CLASS(_QBBundleProxiesOfTypeQuery);

  // Type 6 (plug-ins) is a programming error.
  static kr::Ref<const _QBBundleProxiesOfTypeQuery> queryWithType(QBProxyBundleType type);
  static kr::Ref<const _QBBundleProxiesOfTypeQuery> initWithCoder(RZCoder& coder);
  QBProxyBundleType type() const noexcept { return type_; }
  // Whether the unit is a bundle of the query's type.
  bool bundleUnitMeetsRequirements(QBBundleID unit, const QBBundleData* data, QBContext* context) const;

  bool _requiresDatabaseMappingEntitlement() const override { return true; }
  void _enumerateWithDWQConnection(RZDWQConnection* connection, const ResultBlock& block) const override;
  void encodeWithCoder(RZCoder& coder) const override;

 protected:
  bool fieldsEqual(const _QBQuery& other) const noexcept override;
  KRHashCode fieldsHash() const noexcept override { return KRHashCode(type_ << 16); }

 private:
  explicit _QBBundleProxiesOfTypeQuery(QBProxyBundleType type) : type_(type) {}
  QBProxyBundleType type_;
};

class QB_EXPORT _QBApplicationProxiesOfTypeQuery final : public _QBBundleQuery {
  RZ_DECLARE_CLASS(_QBApplicationProxiesOfTypeQuery);

  static kr::Ref<const _QBApplicationProxiesOfTypeQuery> queryWithType(QBProxyBundleType type);
  static kr::Ref<const _QBApplicationProxiesOfTypeQuery> initWithCoder(RZCoder& coder);
  QBProxyBundleType type() const noexcept { return type_; }

  bool _requiresDatabaseMappingEntitlement() const override { return true; }
  void _enumerateWithDWQConnection(RZDWQConnection* connection, const ResultBlock& block) const override;
  void encodeWithCoder(RZCoder& coder) const override;

 protected:
  bool fieldsEqual(const _QBQuery& other) const noexcept override;
  KRHashCode fieldsHash() const noexcept override { return KRHashCode(type_ << 16); }

 private:
  explicit _QBApplicationProxiesOfTypeQuery(QBProxyBundleType type) : type_(type) {}
  QBProxyBundleType type_;
};

class QB_EXPORT _QBApplicationProxiesWithFlagsQuery final : public _QBBundleQuery {
  RZ_DECLARE_CLASS(_QBApplicationProxiesWithFlagsQuery);

  static kr::Ref<const _QBApplicationProxiesWithFlagsQuery> queryWithPlistFlags(uint32_t plistFlags,
                                                                               uint64_t bundleFlags);
  static kr::Ref<const _QBApplicationProxiesWithFlagsQuery> initWithCoder(RZCoder& coder);
  uint32_t plistFlags() const noexcept { return plistFlags_; }
  uint64_t bundleFlags() const noexcept { return bundleFlags_; }

  bool _requiresDatabaseMappingEntitlement() const override { return true; }
  void _enumerateWithDWQConnection(RZDWQConnection* connection, const ResultBlock& block) const override;
  void encodeWithCoder(RZCoder& coder) const override;

 protected:
  bool fieldsEqual(const _QBQuery& other) const noexcept override;
  KRHashCode fieldsHash() const noexcept override {
    return KRHashCode(bundleFlags_ ^ (uint64_t(plistFlags_) << 32));
  }

 private:
  _QBApplicationProxiesWithFlagsQuery(uint32_t plistFlags, uint64_t bundleFlags)
      : plistFlags_(plistFlags), bundleFlags_(bundleFlags) {}
  uint32_t plistFlags_;
  uint64_t bundleFlags_;
};

class QB_EXPORT _QBApplicationProxyForIdentifierQuery final : public _QBBundleQuery {
  RZ_DECLARE_CLASS(_QBApplicationProxyForIdentifierQuery);

  static kr::Ref<const _QBApplicationProxyForIdentifierQuery> queryWithIdentifier(KRStringRef identifier);
  static kr::Ref<const _QBApplicationProxyForIdentifierQuery> initWithCoder(RZCoder& coder);
  // The identifiers a process may ask for without mapping the database: none.
  static KRSetRef alwaysAllowedBundleIdentifiers();
  KRStringRef identifier() const noexcept { return identifier_.get(); }

  bool _requiresDatabaseMappingEntitlement() const override;
  void _enumerateWithDWQConnection(RZDWQConnection* connection, const ResultBlock& block) const override;
  void encodeWithCoder(RZCoder& coder) const override;

 protected:
  // Both identifiers given and equal.
  bool fieldsEqual(const _QBQuery& other) const noexcept override;
  KRHashCode fieldsHash() const noexcept override;

 private:
  explicit _QBApplicationProxyForIdentifierQuery(KRStringRef identifier);
  kr::Ref<KRStringRef> identifier_;
};

class QB_EXPORT _QBApplicationIsInstalledQuery final : public _QBQuery {
  RZ_DECLARE_CLASS(_QBApplicationIsInstalledQuery);

  static kr::Ref<const _QBApplicationIsInstalledQuery> queryWithBundleIdentifier(KRStringRef bundleIdentifier);
  static kr::Ref<const _QBApplicationIsInstalledQuery> initWithCoder(RZCoder& coder);
  KRStringRef bundleIdentifier() const noexcept { return bundleIdentifier_.get(); }

  bool _requiresDatabaseMappingEntitlement() const override { return true; }
  // One property-list result (YES) when the application is registered,
  // installed or as a placeholder; no result at all when it is not.
  void _enumerateWithDWQConnection(RZDWQConnection* connection, const ResultBlock& block) const override;
  void encodeWithCoder(RZCoder& coder) const override;

 protected:
  // Equal identifiers (or both none): queries for different applications
  // never meet in a resolution's dictionary.
  bool fieldsEqual(const _QBQuery& other) const noexcept override;
  KRHashCode fieldsHash() const noexcept override;

 private:
  explicit _QBApplicationIsInstalledQuery(KRStringRef identifier);
  kr::Ref<KRStringRef> bundleIdentifier_;
};
