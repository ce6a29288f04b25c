// QBBundleProxyStandIn.h — the least bundle proxy that the plug-in proxies
// are built on, until the bundle proxy of the older interface replaces it:
// the fields a plug-in proxy fills, equality by bundle type and
// _valueForEqualityTesting, and secure coding of those fields under the
// bundle proxy's keys.
//
// What it guarantees:
// - Immutable after its maker has filled it; a copy is the proxy itself.
// - Two proxies are equal exactly when both bundle types are equal strings
//   (this class has none, so two of it are never equal) and their values for
//   equality testing are equal; the hash is that value's.
// - Decoding reads each field with its class only; a field of the wrong
//   class fails the archive (4864).
#pragma once

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/records/QBQueryResult.h"
#include "Quaybell/tables/QBPropertyList.h"

struct QBContext;

class QB_EXPORT QBBundleProxy : public _QBQueryResult {
  RZ_DECLARE_CLASS(QBBundleProxy);

  // What a maker hands the proxy.
  struct Fields {
    kr::Ref<KRStringRef> bundleIdentifier;
    kr::Ref<KRURLRef> bundleURL;
    kr::Ref<KRStringRef> bundleVersion;
    kr::Ref<KRURLRef> dataContainerURL;
    kr::Ref<KRStringRef> sdkVersion;
    kr::Ref<KRArrayRef> hxoUUIDs;  // of UUIDs
    kr::Ref<const QBPropertyList> infoDictionary;
    kr::Ref<const QBPropertyList> entitlements;
  };

  KRStringRef bundleIdentifier() const noexcept { return fields_.bundleIdentifier.get(); }
  KRURLRef bundleURL() const noexcept { return fields_.bundleURL.get(); }
  KRStringRef bundleVersion() const noexcept { return fields_.bundleVersion.get(); }
  KRURLRef dataContainerURL() const noexcept { return fields_.dataContainerURL.get(); }
  KRStringRef sdkVersion() const noexcept { return fields_.sdkVersion.get(); }
  KRArrayRef hxoUUIDs() const noexcept { return fields_.hxoUUIDs.get(); }
  const QBPropertyList* _infoDictionary() const noexcept { return fields_.infoDictionary.get(); }
  const QBPropertyList* _entitlements() const noexcept { return fields_.entitlements.get(); }

  // The kind of bundle as text; none here.
  virtual KRStringRef bundleType() const noexcept { return nullptr; }
  // The signing team; none here.
  virtual kr::Ref<KRStringRef> teamID() const { return nullptr; }
  virtual kr::Ref<const kr::Object> _valueForEqualityTesting() const;

  bool equals(const kr::Object& other) const noexcept final;
  KRHashCode hash() const noexcept final;
  kr::Ref<const RZObject> copy() const override { return kr::Ref<const RZObject>(this); }
  void encodeWithCoder(RZCoder& coder) const override;
  // "<%@ %p> %@" with the class, the address and the bundle identifier.
  KRStringRef copyDescription() const override;

 protected:
  QBBundleProxy() = default;
  explicit QBBundleProxy(Fields fields) : fields_(std::move(fields)) {}
  // The bundle proxy's part of initWithCoder: into fields; false when the
  // archive is refused.
  [[nodiscard]] static bool decodeBundleProxyBase(RZCoder& coder, Fields& fields);
  Fields fields_;
};
