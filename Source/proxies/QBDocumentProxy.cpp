// Document proxies and their binding query: the evaluator a proxy stands
// for, the options of a style and a rank, and one result per bundle.
#include "Quaybell/proxies/QBDocumentProxy.h"

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "Kelvane/KRData.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBNameBasedUUID.h"
#include "Quaybell/proxies/QBApplicationProxy.h"
#include "Quaybell/records/QBClaimBinding.h"
#include "Quaybell/tables/QBClaimData.h"
#include "Quaybell/types/JWTypeConstants.h"
#include "Quaybell/types/JWTypeFunctions.h"
#include "Quaybell/types/JWTypeRecord.h"
#include "base/QBErrors.h"
#include "base/QBSecureCoding.h"
#include "binding/BindingEvaluator.h"
#include "binding/BindingRun.h"
#include "database/QBDatabaseContext.h"
#include "filesystem/FSNodeSandbox.h"
#include "proxies/QBBundleQuerySupport.h"
#include "proxies/QBDocumentProxyEvaluation.h"

// Finds the applications, or the claim bindings, that can open a document described by URL, name,
// type or MIME type. The asking methods wrap the proxy in a binding query, hand it to the default
// query context and look up the answer under that same query. Enumerating a query turns its proxy
// into a binding evaluator, applies the style's options and the rank filter, and passes one result
// per bundle to a block. Claim bindings travel inside a wrapper that is removed before the caller
// gets them. Proxy, query and wrapper are all coded by key, so encoder and decoder must agree on
// each key.
RZ_REGISTER_CLASS(QBDocumentProxy, QBResourceProxy);
RZ_REGISTER_CLASS(_QBDocumentProxyBindingQuery, _QBQuery);
RZ_REGISTER_CLASS(_QBClaimBindingQueryResult, _QBQueryResult);

namespace {

// Null stays null, so an absent type, MIME type or rank can still be told apart from an empty one.
// The evaluator's fallbacks and the rank filter both depend on that difference.
kr::Ref<KRStringRef> copied(KRStringRef s) { return s ? kr::adopt(KRStringCreateCopy(nullptr, s)) : nullptr; }
// Two nulls count as equal, a null and a string do not. The pointer test comes first so that
// KREqual is not reached with a null.
bool sameText(KRStringRef a, KRStringRef b) { return a == b || (a && b && KREqual(a, b)); }
KRStringRef asString(const kr::Object* o) { return static_cast<KRStringRef>(static_cast<const void*>(o)); }

// The name's primary extension; the empty string when it has none.
kr::Ref<KRStringRef> extensionOfName(KRStringRef name) {
  // The location doubles as the found flag: it starts as kKRNotFound and counts as an extension
  // only once the call has changed it. For "report.txt" the range is location 7, length 3, which
  // gives "txt".
  KRRange primary{kKRNotFound, 0};
  _KRGetPathExtensionRangesFromPathComponent(name, &primary, nullptr);
  // An empty string rather than null lets the caller still ask for the type of an empty extension,
  // so a name without one takes the same path as other names.
  if (primary.location == kKRNotFound) return kr::Ref<KRStringRef>(KRSTR(""));
  return kr::adopt(KRStringCreateWithSubstring(nullptr, name, primary));
}

}  // namespace

// ---- QBDocumentProxy --------------------------------------------------------------------------------------

QBDocumentProxy::QBDocumentProxy(KRURLRef url, KRStringRef name, KRStringRef type, KRStringRef MIMEType,
                                 bool managed, const audit_token_t& token)
    : QBResourceProxy(name),
      url_(url),
      name_(copied(name)),
      typeIdentifier_(copied(type)),
      MIMEType_(copied(MIMEType)),
      contentManaged_(managed),
      sourceAuditToken_(token) {}

// The other factories end here, so the defaults for name and token are set in one place. A missing
// name becomes "untitled", which means a proxy made this way has a name; only a decoded one can
// lack it.
QBDocumentProxy::Ref QBDocumentProxy::initWithURL(KRURLRef url, KRStringRef name, KRStringRef type,
                                                  KRStringRef MIMEType, bool isContentManaged,
                                                  const audit_token_t* sourceAuditToken) {
  // The token is chosen in order: the caller's, then this process's own, then all zeros when
  // neither is there. It is copied by value, so the caller's pointer need not outlive the call.
  audit_token_t token{};
  if (sourceAuditToken) token = *sourceAuditToken;
  else if (const audit_token_t* own = _QBGetAuditTokenForSelf()) token = *own;
  return Ref::adopt(new QBDocumentProxy(url, name ? name : KRSTR("untitled"), type, MIMEType, isContentManaged, token));
}

QBDocumentProxy::Ref QBDocumentProxy::documentProxyForURL(KRURLRef url) {
  return documentProxyForURL(url, false, nullptr);
}

// Type and MIME type stay null here. If the URL cannot be read later, the evaluator therefore has
// just the last path component's extension and the URL's directory or data fallback to go by.
QBDocumentProxy::Ref QBDocumentProxy::documentProxyForURL(KRURLRef url, bool isContentManaged,
                                                          const audit_token_t* sourceAuditToken) {
  kr::Ref<KRStringRef> name = url ? kr::adopt(KRURLCopyLastPathComponent(url)) : nullptr;
  return initWithURL(url, name.get(), nullptr, nullptr, isContentManaged, sourceAuditToken);
}

QBDocumentProxy::Ref QBDocumentProxy::documentProxyForName(KRStringRef name, KRStringRef type, KRStringRef MIMEType) {
  return documentProxyForName(name, type, MIMEType, false, nullptr);
}

QBDocumentProxy::Ref QBDocumentProxy::documentProxyForName(KRStringRef name, KRStringRef type, KRStringRef MIMEType,
                                                           bool isContentManaged,
                                                           const audit_token_t* sourceAuditToken) {
  // Without a URL the evaluator skips the sandbox test and has no directory or data fallback of
  // its own; it starts from the given type, then the name.
  return initWithURL(nullptr, name, type, MIMEType, isContentManaged, sourceAuditToken);
}

// Judges by the name's extension alone; the stored type identifier and the URL are not consulted.
// No name, no extension or no matching type record all give false.
bool QBDocumentProxy::isImageOrVideo() const {
  if (!name_) return false;
  KRRange primary{kKRNotFound, 0};
  _KRGetPathExtensionRangesFromPathComponent(name_.get(), &primary, nullptr);
  if (primary.location == kKRNotFound) return false;
  kr::Ref<KRStringRef> extension = kr::adopt(KRStringCreateWithSubstring(nullptr, name_.get(), primary));
  static const KRStringRef kinds[] = {KRSTR("public.image"), KRSTR("public.video"), KRSTR("public.movie")};
  // One extension may belong to several type records, so they are tried in turn and the first
  // whose pedigree holds one of the three kinds settles the answer.
  kr::Ref<KRArrayRef> records = JWTypeRecord::typeRecordsWithTag(extension.get(), kJWTagClassFilenameExtension);
  for (KRIndex i = 0, n = records ? KRArrayGetCount(records.get()) : 0; i < n; ++i) {
    const auto* record =
        rz::cast<JWTypeRecord>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(records.get(), i)));
    if (!record) continue;
    kr::Ref<KRSetRef> pedigree = record->pedigree();
    for (KRStringRef kind : kinds)
      if (pedigree && KRSetContainsValue(pedigree.get(), kind)) return true;
  }
  return false;
}

// Hashes the UTF-8 bytes of name, type and MIME type in that order, leaving out the null ones. A
// proxy named "a.txt" of type "public.text" without MIME type hashes "a.txtpublic.text". URL,
// managed flag and token play no part, so equal names in different directories share a UUID if the
// other two parts match. Changing the order or the digest changes the identifiers.
kr::Ref<KRUUIDRef> QBDocumentProxy::uniqueIdentifierUUID() const {
  std::string bytes;
  for (KRStringRef part : {name_.get(), typeIdentifier_.get(), MIMEType_.get()})
    if (part) bytes += kr::utf8(part);
  kr::Ref<KRDataRef> data =
      kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), KRIndex(bytes.size())));
  return kr::adopt(_QB_UUIDWithData(data.get(), kQBUUIDDigestMD5));
}

kr::Ref<KRStringRef> QBDocumentProxy::uniqueIdentifier() const {
  kr::Ref<KRUUIDRef> uuid = uniqueIdentifierUUID();
  return uuid ? kr::adopt(KRUUIDCreateString(nullptr, uuid.get())) : nullptr;
}

// The caller owns the returned string and must release or adopt it.
KRStringRef QBDocumentProxy::copyDescription() const {
  kr::Ref<KRStringRef> name = localizedName();
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("QBDocumentProxy: Name=%@ JWX=%@ MIMEType=%@"), name.get(),
                                  typeIdentifier_.get(), MIMEType_.get());
}

KRStringRef QBDocumentProxy::copyDebugDescription() const {
  return KRStringCreateWithFormat(
      nullptr, nullptr,
      KRSTR("<%@ %p> { URL: %@, Name: %@, JWX: %@, MIMEType: %@, isContentManaged: %s, sourceAuditToken: %@ }"),
      rzClass()->nameString(), static_cast<const void*>(this), url_.get(), name_.get(), typeIdentifier_.get(),
      MIMEType_.get(), "no", nullptr);
}

void QBDocumentProxy::encodeWithCoder(RZCoder& coder) const {
  QBResourceProxy::encodeWithCoder(coder);
  coder.encodeObject(rz::object(url_.get()), KRSTR("URL"));
  coder.encodeObject(rz::object(name_.get()), KRSTR("name"));
  coder.encodeObject(rz::object(typeIdentifier_.get()), KRSTR("typeIdentifier"));
  coder.encodeObject(rz::object(MIMEType_.get()), KRSTR("MIMEType"));
  coder.encodeBool(contentManaged_, KRSTR("contentManaged"));
  // The token travels as its raw bytes. The decoder compares the length with the size of the same
  // struct, so both ends must agree on its layout.
  kr::Ref<KRDataRef> token = kr::adopt(
      KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(&sourceAuditToken_), KRIndex(sizeof sourceAuditToken_)));
  coder.encodeObject(rz::object(token.get()), KRSTR("sourceAuditToken"));
}

// Starts from an empty proxy, lets the base class decode its part, and fills the fields only after
// every check has passed. A failed decode therefore returns null, never a half-filled proxy.
QBDocumentProxy::Ref QBDocumentProxy::initWithCoder(RZCoder& coder) {
  kr::Ref<QBDocumentProxy> proxy = kr::Ref<QBDocumentProxy>::adopt(
      new QBDocumentProxy(nullptr, nullptr, nullptr, nullptr, false, audit_token_t{}));
  if (!decodeResourceProxyBase(coder, *proxy)) return nullptr;
  kr::Ref<const kr::Object> url = qb_decodeObjectOfClass(coder, RZClass::url(), KRSTR("URL"));
  kr::Ref<const kr::Object> name = qb_decodeObjectOfClass(coder, RZClass::string(), KRSTR("name"));
  kr::Ref<const kr::Object> type = qb_decodeObjectOfClass(coder, RZClass::string(), KRSTR("typeIdentifier"));
  kr::Ref<const kr::Object> mime = qb_decodeObjectOfClass(coder, RZClass::string(), KRSTR("MIMEType"));
  const bool managed = coder.decodeBoolForKey(KRSTR("contentManaged"));
  kr::Ref<const kr::Object> token = qb_decodeObjectOfClass(coder, RZClass::data(), KRSTR("sourceAuditToken"));
  // One check covers all the reads above, since the coder keeps the error. It must come before the
  // token test, which would otherwise report a corrupt token over the first failure.
  if (coder.error()) return nullptr;
  const auto data = static_cast<KRDataRef>(static_cast<const void*>(token.get()));
  // The token is required and must have exactly the struct's size; this is what makes the memcpy
  // below stay within the data. The other objects may be absent and then leave their fields null.
  if (!data || KRDataGetLength(data) != KRIndex(sizeof(audit_token_t))) {
    coder.failWithError(Quaybell::makeRZError(RZMochrelErrorDomain, RZCoderReadCorruptError, __PRETTY_FUNCTION__,
                                              __LINE__)
                            .get());
    return nullptr;
  }
  proxy->url_ = kr::Ref<KRURLRef>(static_cast<KRURLRef>(static_cast<const void*>(url.get())));
  proxy->name_ = copied(asString(name.get()));
  proxy->typeIdentifier_ = copied(asString(type.get()));
  proxy->MIMEType_ = copied(asString(mime.get()));
  proxy->contentManaged_ = managed;
  std::memcpy(&proxy->sourceAuditToken_, KRDataGetBytePtr(data), sizeof(audit_token_t));
  return proxy;
}

// ---- Asking ----

kr::Ref<KRArrayRef> QBDocumentProxy::applicationsAvailableForOpeningWithError(ErrorOut error) const {
  // Styles 0, 1 and 2 in these wrappers are the cases of optionsForStyle, which gives them their
  // meaning as binding options.
  return applicationsAvailableForOpeningWithStyle(0, kNoLimit, nullptr, error);
}
kr::Ref<KRArrayRef> QBDocumentProxy::applicationsAvailableForOpeningFromSkyhandWithError(ErrorOut error) const {
  return applicationsAvailableForOpeningWithStyle(1, kNoLimit, nullptr, error);
}
kr::Ref<KRArrayRef> QBDocumentProxy::applicationsAvailableForOpeningByDraggingAndDroppingWithError(
    ErrorOut error) const {
  return applicationsAvailableForOpeningWithStyle(2, kNoLimit, nullptr, error);
}
kr::Ref<KRArrayRef> QBDocumentProxy::applicationsAvailableForOpeningWithStyle(uint8_t style, uint64_t limit,
                                                                              RZDWQConnection* connection,
                                                                              ErrorOut error) const {
  return applicationsOrClaimBindings(false, style, nullptr, limit, connection, error);
}
kr::Ref<KRArrayRef> QBDocumentProxy::claimBindingsAvailableForOpeningWithStyle(uint8_t style, KRStringRef handlerRank,
                                                                               uint64_t limit,
                                                                               RZDWQConnection* connection,
                                                                               ErrorOut error) const {
  return applicationsOrClaimBindings(true, style, handlerRank, limit, connection, error);
}
kr::Ref<KRArrayRef> QBDocumentProxy::availableClaimBindingsReturningError(ErrorOut error) const {
  return applicationsOrClaimBindings(true, 0, nullptr, kNoLimit, nullptr, error);
}
kr::Ref<KRArrayRef> QBDocumentProxy::availableClaimBindingsForMode(uint8_t mode, ErrorOut error) const {
  return applicationsOrClaimBindings(true, mode, nullptr, kNoLimit, nullptr, error);
}
kr::Ref<KRArrayRef> QBDocumentProxy::availableClaimBindingsForMode(uint8_t mode, KRStringRef handlerRank,
                                                                   ErrorOut error) const {
  return applicationsOrClaimBindings(true, mode, handlerRank, kNoLimit, nullptr, error);
}

// Shared end of the asking methods for a single query. An answer that has no array for the query
// is handled like no answer: it is logged, the recorded failure goes to the caller if it gave a
// place for it, and null is returned.
kr::Ref<KRArrayRef> QBDocumentProxy::applicationsOrClaimBindings(bool claimBindings, uint8_t style,
                                                                 KRStringRef handlerRank, uint64_t,
                                                                 RZDWQConnection* connection, ErrorOut error) const {
  _QBDocumentProxyBindingQuery::Ref query = _QBDocumentProxyBindingQuery::initWithDocumentProxy(this, style, handlerRank);
  // Must be set before the query goes into the set, because the flag is part of the query's hash
  // and equality. Changing it afterwards would make the lookup in the answer miss.
  query->setYieldClaimBindings(claimBindings);
  const void* one[] = {rz::object(query.get())};
  kr::Ref<KRSetRef> queries = kr::adopt(KRSetCreate(nullptr, one, 1, &kKRTypeSetCallBacks));
  kr::Ref<const RZError> failure;
  const _QBQueryContext& context = _QBQueryContext::defaultContext();
  // A given connection is passed on to be used for the resolving; without one the context goes its
  // ordinary way.
  kr::Ref<KRDictionaryRef> answer = connection ? context._resolveQueries(queries.get(), connection, &failure)
                                               : context.resolveQueries(queries.get(), &failure);
  KRTypeRef list = answer ? KRDictionaryGetValue(answer.get(), rz::object(query.get())) : nullptr;
  // Unwrapping serves both kinds of answer, since application proxies pass through it unchanged.
  if (list && KRGetTypeID(list) == KRArrayGetTypeID()) return _QBClaimBindingQueryResult::unwrapped(static_cast<KRArrayRef>(list));
  QB_LOG_DEFAULT(_QBDefaultLog(), "Could not find apps for %@: %@.", this, failure.get());
  if (error) *error = failure;
  return nullptr;
}

// Makes one style 0 query per rank and resolves them together, then sorts the lists under their
// rank strings. A null set stands for all ranks. A rank the answer has no list for is missing from
// the result rather than mapped to an empty array.
kr::Ref<KRDictionaryRef> QBDocumentProxy::applicationsAvailableForOpeningWithHandlerRanks(KRSetRef ranks,
                                                                                          ErrorOut error) const {
  kr::Ref<KRSetRef> all = ranks ? kr::Ref<KRSetRef>(ranks) : kr::adopt(_QBCopyAllHandlerRankStrings());
  const KRIndex count = all ? KRSetGetCount(all.get()) : 0;
  std::vector<const void*> rankStrings(static_cast<size_t>(count));
  if (count) KRSetGetValues(all.get(), rankStrings.data());
  // Keeps the queries alive while queryObjects holds bare pointers to them, and is walked again at
  // the end to match each answer with its rank.
  std::vector<_QBDocumentProxyBindingQuery::Ref> made;
  std::vector<const void*> queryObjects;
  for (const void* rank : rankStrings) {
    // Members that are not strings are passed over silently, here and in the log text, so they get
    // neither a query nor an entry.
    if (KRGetTypeID(rank) != KRStringGetTypeID()) continue;
    made.push_back(_QBDocumentProxyBindingQuery::initWithDocumentProxy(this, 0, static_cast<KRStringRef>(rank)));
    queryObjects.push_back(rz::object(made.back().get()));
  }
  kr::Ref<KRSetRef> queries =
      kr::adopt(KRSetCreate(nullptr, queryObjects.data(), KRIndex(queryObjects.size()), &kKRTypeSetCallBacks));
  kr::Ref<const RZError> failure;
  kr::Ref<KRDictionaryRef> answer = _QBQueryContext::defaultContext().resolveQueries(queries.get(), &failure);
  if (!answer) {
    std::string joined;
    for (const void* rank : rankStrings)
      if (KRGetTypeID(rank) == KRStringGetTypeID())
        joined += (joined.empty() ? "" : ", ") + std::string(kr::utf8(static_cast<KRStringRef>(rank)));
    kr::Ref<KRStringRef> joinedText = kr::makeString(joined);
    QB_LOG_DEFAULT(_QBDefaultLog(), "Could not find apps for %@ (ranks %@): %@.", this, joinedText.get(),
                   failure.get());
    if (error) *error = failure;
    return nullptr;
  }
  kr::Ref<KRMutableDictionaryRef> byRank = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 4, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  for (const _QBDocumentProxyBindingQuery::Ref& query : made)
    if (KRTypeRef list = KRDictionaryGetValue(answer.get(), rz::object(query.get())))
      KRDictionarySetValue(byRank.get(), query->handlerRank(),
                           _QBClaimBindingQueryResult::unwrapped(static_cast<KRArrayRef>(list)).get());
  return kr::Ref<KRDictionaryRef>(byRank.get());
}

// ---- Claim bindings as query results ----

kr::Ref<const _QBClaimBindingQueryResult> _QBClaimBindingQueryResult::make(const QBClaimBinding* binding) {
  kr::Ref<_QBClaimBindingQueryResult> result = kr::Ref<_QBClaimBindingQueryResult>::adopt(new _QBClaimBindingQueryResult());
  result->binding_ = kr::Ref<const QBClaimBinding>(binding);
  return result;
}

// With no coder error, a missing binding yields a wrapper around null instead of a failure;
// unwrapped then drops it.
kr::Ref<const _QBClaimBindingQueryResult> _QBClaimBindingQueryResult::initWithCoder(RZCoder& coder) {
  if (!decodeQueryResultBase(coder)) return nullptr;
  kr::Ref<const kr::Object> binding = qb_decodeObjectOfClass(coder, QBClaimBinding::staticClass(), KRSTR("claimBinding"));
  if (coder.error()) return nullptr;
  return make(rz::cast<QBClaimBinding>(binding.get()));
}

void _QBClaimBindingQueryResult::encodeWithCoder(RZCoder& coder) const {
  _QBQueryResult::encodeWithCoder(coder);
  coder.encodeObject(binding_.get(), KRSTR("claimBinding"));
}

// Replaces each wrapper by its binding and keeps the order. Wrappers without a binding are left
// out, so the result can be shorter than the input; values of other classes are kept as they are.
kr::Ref<KRArrayRef> _QBClaimBindingQueryResult::unwrapped(KRArrayRef results) {
  kr::Ref<KRMutableArrayRef> out = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  for (KRIndex i = 0, n = KRArrayGetCount(results); i < n; ++i) {
    const void* value = KRArrayGetValueAtIndex(results, i);
    const auto* wrapped = rz::cast<_QBClaimBindingQueryResult>(static_cast<const kr::Object*>(value));
    if (wrapped && !wrapped->binding()) continue;
    KRArrayAppendValue(out.get(), wrapped ? rz::object(wrapped->binding()) : value);
  }
  return kr::Ref<KRArrayRef>(out.get());
}

// ---- The evaluator ----

Quaybell::BindingEvaluator Quaybell::Proxies::documentBindingEvaluator(const QBDocumentProxy& proxy,
                                                                       const audit_token_t* token) {
  // Stays null without a URL. With one it is set before the sandbox test, so that an unreadable
  // URL can still tell a directory from a data file in the steps below.
  KRStringRef fallback = nullptr;
  if (KRURLRef url = proxy.URL()) {
    fallback = KRURLHasDirectoryPath(url) ? kJWTypeDirectory : kJWTypeData;
    // The URL is used only if the token's sandbox may read it. Otherwise the evaluator is built
    // from what the proxy says about itself, and no evaluator is made from the file.
    if (FSNodeSandbox::canReadURLFromSandboxWithAuditToken(url, token)) return BindingEvaluator::CreateWithURL(url);
  }
  if (proxy.typeIdentifier()) return BindingEvaluator::CreateWithJWX(proxy.typeIdentifier(), proxy.name());
  kr::Ref<KRStringRef> preferred;
  // A name shuts out the MIME type, even when it has no extension. An unreadable directory URL
  // named "photos" asks for the empty extension with the directory type as fallback, whatever its
  // MIME type says.
  if (proxy.name()) {
    kr::Ref<KRStringRef> extension = extensionOfName(proxy.name());
    preferred = kr::adopt(JWTypeCreatePreferredIdentifierForTag(kJWTagClassFilenameExtension, extension.get(), fallback));
  } else if (proxy.MIMEType()) {
    preferred = kr::adopt(JWTypeCreatePreferredIdentifierForTag(kJWTagClassMIMEType, proxy.MIMEType(), fallback));
  }
  if (preferred) return BindingEvaluator::CreateWithJWX(preferred.get(), proxy.name());
  // Reached when there is neither a name nor a MIME type, or when no preferred type came back for
  // them.
  return BindingEvaluator::CreateWithJWX(fallback ? fallback : kJWTypeData, nullptr);
}

// ---- _QBDocumentProxyBindingQuery -----------------------------------------------------------------------

_QBDocumentProxyBindingQuery::Ref _QBDocumentProxyBindingQuery::initWithDocumentProxy(const QBDocumentProxy* proxy,
                                                                                      uint8_t style,
                                                                                      KRStringRef handlerRank) {
  Ref query = Ref::adopt(new _QBDocumentProxyBindingQuery());
  query->documentProxy_ = kr::Ref<const QBDocumentProxy>(proxy);
  query->style_ = style;
  query->handlerRank_ = copied(handlerRank);
  return query;
}

// The rank-none option has to be on when that rank is asked for, so that such bindings can reach
// the rank filter. Style 1 with rank none gives three options: allow rank none, skip parent types
// and vendor first. Style 2 allows rank none whatever was asked. Unknown styles get no options,
// not even for rank none.
uint32_t _QBDocumentProxyBindingQuery::optionsForStyle(uint8_t style, bool rankGivenAsNone) noexcept {
  switch (style) {
    case 0: return rankGivenAsNone ? uint32_t(kQBBindAllowHandlerRankNone) : 0u;
    case 1: return (rankGivenAsNone ? uint32_t(kQBBindAllowHandlerRankNone) : 0u) | kQBBindSkipParentTypes | kQBBindVendorFirst;
    case 2: return kQBBindAllowWildcardClaims | kQBBindAllowHandlerRankNone;
    default: return 0;
  }
}

// Proxies are compared by identity, not content: two proxies for the same file make different
// queries. Ranks are compared as text, so separate string objects with the same rank match.
bool _QBDocumentProxyBindingQuery::fieldsEqual(const _QBQuery& other) const noexcept {
  const auto& query = static_cast<const _QBDocumentProxyBindingQuery&>(other);
  return documentProxy_.get() == query.documentProxy_.get() && style_ == query.style_ &&
         sameText(handlerRank_.get(), query.handlerRank_.get()) && yieldClaimBindings_ == query.yieldClaimBindings_;
}

// Uses the same four fields as fieldsEqual, so equal queries hash alike; a field added to one must
// be added to the other. The shift drops low pointer bits that alignment leaves mostly constant,
// and the flag inverts the whole hash, separating the claim query from the application query of
// one proxy.
KRHashCode _QBDocumentProxyBindingQuery::fieldsHash() const noexcept {
  return (yieldClaimBindings_ ? ~KRHashCode(0) : 0) ^ KRHashCode(reinterpret_cast<uintptr_t>(documentProxy_.get()) >> 4) ^
         KRHashCode(style_) ^ (handlerRank_ ? KRHash(handlerRank_.get()) : 0);
}

void _QBDocumentProxyBindingQuery::encodeWithCoder(RZCoder& coder) const {
  _QBQuery::encodeWithCoder(coder);
  coder.encodeObject(documentProxy_.get(), KRSTR("documentProxy"));
  coder.encodeInt64(style_, KRSTR("style"));
  coder.encodeObject(rz::object(handlerRank_.get()), KRSTR("handlerRank"));
  coder.encodeBool(yieldClaimBindings_, KRSTR("yieldClaimBindings"));
}

kr::Ref<const _QBDocumentProxyBindingQuery> _QBDocumentProxyBindingQuery::initWithCoder(RZCoder& coder) {
  if (!decodeQueryBase(coder)) return nullptr;
  kr::Ref<const kr::Object> proxy =
      qb_decodeObjectOfClass(coder, QBDocumentProxy::staticClass(), KRSTR("documentProxy"));
  const int64_t style = coder.decodeInt64ForKey(KRSTR("style"));
  kr::Ref<const kr::Object> rank = qb_decodeObjectOfClass(coder, RZClass::string(), KRSTR("handlerRank"));
  const bool yield = coder.decodeBoolForKey(KRSTR("yieldClaimBindings"));
  if (coder.error()) return nullptr;
  // The style is cut to its low byte: 258 becomes 2 and -1 becomes 255, which has no options. A
  // missing proxy is accepted here and reported as a parameter error when the query is enumerated.
  Ref query = initWithDocumentProxy(rz::cast<QBDocumentProxy>(proxy.get()), uint8_t(style & 0xFF), asString(rank.get()));
  query->setYieldClaimBindings(yield);
  return query;
}

void _QBDocumentProxyBindingQuery::_enumerateWithDWQConnection(RZDWQConnection* connection,
                                                               const ResultBlock& block) const {
  // Kept apart from the number because rank none is numerically 0, the same value used here when
  // no rank was given. Only both facts together tell "no filter" from "rank none".
  const bool hasRank = handlerRank_ != nullptr;
  const QBHandlerRank rank = hasRank ? _QBNumericHandlerRankFromHandlerRankString(handlerRank_.get()) : 0;
  if (!documentProxy_) {
    block(nullptr, Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, kQBParamErr, __PRETTY_FUNCTION__,
                                                             __LINE__, "documentProxy")
                       .get());
    return;
  }
  Quaybell::Database::Context scoped;
  QBContext* context = scoped;
  if (!context) {
    block(nullptr, scoped.error());
    return;
  }
  // Only the kernel's word on the peer counts, never the token the proxy
  // carries.
  audit_token_t peer{};
  if (connection) peer = connection->auditToken();
  // A null token, used when there is no connection, makes the sandbox test apply to this process
  // instead of a peer.
  Quaybell::BindingEvaluator evaluator =
      Quaybell::Proxies::documentBindingEvaluator(*documentProxy_, connection ? &peer : nullptr);
  // Added to the options the evaluator already has, so what its creation set is not lost.
  evaluator.setOptions(evaluator.getOptions() | optionsForStyle(style_, hasRank && rank == 0));
  if (hasRank)
    evaluator.setFilter_NoIO(KRSTR("handler rank"), [rank](QBContext*, const QBBinding& binding) {
      // Bindings without claim data pass for every rank, since they have no rank to compare.
      return !binding.claimData || QBHandlerRank(binding.claimData->rank) == rank;
    });
  kr::Ref<const RZError> error;
  kr::Ref<JWTypeRecord> typeRecord;
  // The type record is asked for only on the claim path, where each claim binding is built with
  // it.
  Quaybell::BindingEvaluation::BindingList bindings = yieldClaimBindings_
                                       ? Quaybell::BindingEvaluation::evaluateBindings(context, evaluator, &typeRecord, &error)
                                       : Quaybell::BindingEvaluation::evaluateBindings(context, evaluator, &error);
  if (bindings.empty()) {
    // Finding no application is a normal empty result: the block is not called at all. Any other
    // empty outcome is passed to the block with a null result.
    if (!(error && error->hasDomain(RZOSStatusErrorDomain) && error->code() == kQBApplicationNotFoundErr))
      block(nullptr, error.get());
    return;
  }
  std::unordered_set<QBBundleID> seen;
  kr::Ref<QBBundleRecord> pellmark;
  for (const QBBinding& binding : bindings) {
    // The first binding of a bundle wins, so the evaluator's order decides: bundles 7, 9, 7 yield
    // 7 and 9. The bundle is marked before its result is made, so if that fails, a later binding
    // of the same bundle is not tried.
    if (!seen.insert(binding.bundle).second) continue;
    if (yieldClaimBindings_) {
      kr::Ref<const QBClaimBinding> claim =
          QBClaimBinding::_initWithContext(context, binding.bundle, binding.bundleData, binding.claim,
                                           binding.claimData, &pellmark, typeRecord.get(), nullptr);
      // A false return from the block ends the enumeration; an object that could not be made is
      // skipped and the loop goes on.
      if (claim && !block(_QBClaimBindingQueryResult::make(claim.get()).get(), nullptr)) return;
    } else {
      QBApplicationProxy::Ref proxy = QBApplicationProxy::applicationProxyWithBundleUnitID(binding.bundle, context);
      if (proxy) {
        // Must run before the proxy is handed to the block, and is told whether the result is for
        // a peer or for this process.
        Quaybell::Proxies::prepareForPeer(proxy.get(), connection != nullptr);
        if (!block(proxy.get(), nullptr)) return;
      }
    }
  }
}
