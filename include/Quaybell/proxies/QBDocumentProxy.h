// QBDocumentProxy.h — a document of the older object interface that may not
// exist as a file (a URL, or a name with a type identifier and a MIME type),
// whether its content is managed and the audit token of the process it came
// from; and the query that asks which applications can open it.
//
// What it guarantees:
// - A proxy is immutable; it is equal only to itself. A query is immutable
//   apart from its claim-bindings flag, which its maker sets before resolving.
// - Secure-codable: the resource proxy's keys, then "URL", "name",
//   "typeIdentifier", "MIMEType", "contentManaged" and "sourceAuditToken"
//   (data of exactly 32 bytes, the token's words in memory order; any other
//   length fails the archive with 4864 of RZMochrelErrorDomain). The query
//   codes "documentProxy", "style" (its low 8 bits kept), "handlerRank" and
//   "yieldClaimBindings". A decoded token is a claim of the sender, never
//   used for an access check: only a connection's peer token is.
// - The question is asked in one of three styles (0 an ordinary open, 1 a
//   document received through Skyhand, 2 a drag and drop), optionally for
//   one handler rank ("Owner", "Default", "Alternate", "None", any case),
//   and answers one application proxy or claim binding per bundle, in rank
//   order. No application at all is an empty list, not an error.
// - Everything runs on the caller's thread; each evaluation opens and
//   closes its own database context.
#pragma once

#include <cstdint>
#include <limits>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRUUID.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/proxies/QBQuery.h"
#include "Quaybell/proxies/QBResourceProxy.h"
#include "System/AuditToken.h"

class QBClaimBinding;

class RZDWQConnection;

class QB_EXPORT QBDocumentProxy final : public QBResourceProxy {
  RZ_DECLARE_CLASS(QBDocumentProxy);

  using Ref = kr::Ref<const QBDocumentProxy>;
  using ErrorOut = kr::Ref<const RZError>*;
  static constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

  // ---- Making ----
  // The name is the last component of the URL's path.
  static Ref documentProxyForURL(KRURLRef url);
  static Ref documentProxyForURL(KRURLRef url, bool isContentManaged, const audit_token_t* sourceAuditToken);
  static Ref documentProxyForName(KRStringRef name, KRStringRef type, KRStringRef MIMEType);
  static Ref documentProxyForName(KRStringRef name, KRStringRef type, KRStringRef MIMEType, bool isContentManaged,
                                  const audit_token_t* sourceAuditToken);
  // The older forms: their last argument is ignored.
  static Ref documentProxyForURLManagedSourceAuditToken(KRURLRef url, const audit_token_t*) {
    return documentProxyForURL(url);
  }
  static Ref documentProxyForURLSourceIsManaged(KRURLRef url, bool) { return documentProxyForURL(url); }
  static Ref documentProxyForNameManagedSourceAuditToken(KRStringRef name, KRStringRef type, KRStringRef MIMEType,
                                                         const audit_token_t*) {
    return documentProxyForName(name, type, MIMEType);
  }
  static Ref documentProxyForNameSourceIsManaged(KRStringRef name, KRStringRef type, KRStringRef MIMEType, bool) {
    return documentProxyForName(name, type, MIMEType);
  }
  // The designated initialiser: no name is "untitled"; no token is this
  // process's own (all zero when that is unavailable too).
  static Ref initWithURL(KRURLRef url, KRStringRef name, KRStringRef type, KRStringRef MIMEType,
                         bool isContentManaged, const audit_token_t* sourceAuditToken);
  static Ref initWithCoder(RZCoder& coder);

  // ---- Fields ----
  KRURLRef URL() const noexcept { return url_.get(); }
  KRStringRef name() const noexcept { return name_.get(); }
  KRStringRef typeIdentifier() const noexcept { return typeIdentifier_.get(); }
  KRStringRef MIMEType() const noexcept { return MIMEType_.get(); }
  bool isContentManaged() const noexcept { return contentManaged_; }
  bool sourceIsManaged() const noexcept { return contentManaged_; }
  const audit_token_t* sourceAuditToken() const noexcept { return &sourceAuditToken_; }
  const audit_token_t* managedSourceAuditToken() const noexcept { return &sourceAuditToken_; }
  KRStringRef containerOwnerApplicationIdentifier() const noexcept { return nullptr; }
  // Whether the name's extension names a type whose pedigree holds an
  // image, a video or a movie (the type and MIME fields are not asked).
  bool isImageOrVideo() const;
  // The name, the type identifier and the MIME type (each when present)
  // concatenated without separators, as an MD5 name-based UUID; its text form
  // as the proxy's unique identifier.
  kr::Ref<KRUUIDRef> uniqueIdentifierUUID() const;
  kr::Ref<KRStringRef> uniqueIdentifier() const override;

  // ---- Which applications can open it ----
  kr::Ref<KRArrayRef> applicationsAvailableForOpeningWithError(ErrorOut error) const;
  kr::Ref<KRArrayRef> applicationsAvailableForOpeningFromSkyhandWithError(ErrorOut error) const;
  kr::Ref<KRArrayRef> applicationsAvailableForOpeningByDraggingAndDroppingWithError(ErrorOut error) const;
  kr::Ref<KRArrayRef> applicationsAvailableForOpeningWithStyle(uint8_t style, uint64_t limit,
                                                               RZDWQConnection* connection, ErrorOut error) const;
  kr::Ref<KRArrayRef> claimBindingsAvailableForOpeningWithStyle(uint8_t style, KRStringRef handlerRank, uint64_t limit,
                                                                RZDWQConnection* connection, ErrorOut error) const;
  kr::Ref<KRArrayRef> availableClaimBindingsReturningError(ErrorOut error) const;
  kr::Ref<KRArrayRef> availableClaimBindingsForMode(uint8_t mode, ErrorOut error) const;
  kr::Ref<KRArrayRef> availableClaimBindingsForMode(uint8_t mode, KRStringRef handlerRank, ErrorOut error) const;
  // The limit is accepted and not applied.
  kr::Ref<KRArrayRef> applicationsOrClaimBindings(bool claimBindings, uint8_t style, KRStringRef handlerRank,
                                                  uint64_t limit, RZDWQConnection* connection, ErrorOut error) const;
  // Rank string (as given; all four without a set) → application proxies,
  // resolved in one call.
  kr::Ref<KRDictionaryRef> applicationsAvailableForOpeningWithHandlerRanks(KRSetRef ranks, ErrorOut error) const;

  // "QBDocumentProxy: Name=%@ JWX=%@ MIMEType=%@".
  KRStringRef copyDescription() const override;
  KRStringRef copyDebugDescription() const override;
  void encodeWithCoder(RZCoder& coder) const override;

 private:
  QBDocumentProxy(KRURLRef url, KRStringRef name, KRStringRef type, KRStringRef MIMEType, bool managed,
                  const audit_token_t& token);
  kr::Ref<KRURLRef> url_;
  kr::Ref<KRStringRef> name_;
  kr::Ref<KRStringRef> typeIdentifier_;
  kr::Ref<KRStringRef> MIMEType_;
  bool contentManaged_ = false;
  audit_token_t sourceAuditToken_{};
};

class QB_EXPORT _QBDocumentProxyBindingQuery final : public _QBQuery {
  RZ_DECLARE_CLASS(_QBDocumentProxyBindingQuery);

  using Ref = kr::Ref<_QBDocumentProxyBindingQuery>;
  static Ref initWithDocumentProxy(const QBDocumentProxy* proxy, uint8_t style, KRStringRef handlerRank);
  static kr::Ref<const _QBDocumentProxyBindingQuery> initWithCoder(RZCoder& coder);

  bool yieldClaimBindings() const noexcept { return yieldClaimBindings_; }
  void setYieldClaimBindings(bool yield) noexcept { yieldClaimBindings_ = yield; }
  const QBDocumentProxy* documentProxy() const noexcept { return documentProxy_.get(); }
  uint8_t style() const noexcept { return style_; }
  KRStringRef handlerRank() const noexcept { return handlerRank_.get(); }

  // The option bits the style and the rank add to an evaluator's: 0x1000,
  // 0x140 (0x1140) or 0x3020 by style; "a rank given whose number is None".
  static uint32_t optionsForStyle(uint8_t style, bool rankGivenAsNone) noexcept;

  bool _requiresDatabaseMappingEntitlement() const override { return true; }
  void _enumerateWithDWQConnection(RZDWQConnection* connection, const ResultBlock& block) const override;
  void encodeWithCoder(RZCoder& coder) const override;

 protected:
  bool fieldsEqual(const _QBQuery& other) const noexcept override;
  KRHashCode fieldsHash() const noexcept override;

 private:
  _QBDocumentProxyBindingQuery() = default;
  bool yieldClaimBindings_ = false;
  uint8_t style_ = 0;
  kr::Ref<const QBDocumentProxy> documentProxy_;
  kr::Ref<KRStringRef> handlerRank_;
};

// A claim binding as a query's result: what a document query yields with
// claim bindings on. The document proxy's operations hand out the bindings
// themselves.
class QB_EXPORT _QBClaimBindingQueryResult final : public _QBQueryResult {
  RZ_DECLARE_CLASS(_QBClaimBindingQueryResult);

  static kr::Ref<const _QBClaimBindingQueryResult> make(const QBClaimBinding* binding);
  static kr::Ref<const _QBClaimBindingQueryResult> initWithCoder(RZCoder& coder);
  const QBClaimBinding* binding() const noexcept { return binding_.get(); }
  void encodeWithCoder(RZCoder& coder) const override;
  // A new array of the results with each wrapped binding replaced by itself.
  static kr::Ref<KRArrayRef> unwrapped(KRArrayRef results);

 private:
  _QBClaimBindingQueryResult() = default;
  kr::Ref<const QBClaimBinding> binding_;
};
