// App links: link and open-state objects, the plug-in lookup, validity and
// the open state machine.
#include "Quaybell/open/QBAppLink.h"

#include <algorithm>
#include <climits>

#include "Dispatch/Queue.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Ostrabase/RZError.h"
#include "OstrabaseIPC/RZDWQConnection.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "base/QBErrors.h"
#include "base/QBInvalidParameter.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "base/QBPlatformQueries.h"
#include "base/QBSecureCoding.h"
#include "Quaybell/open/QBOpenCompletionHandlers.h"
#include "Quaybell/open/QBOpenConfiguration.h"
#include "open/QBAppLinkServices.h"
#include "open/QBBodies.h"
#include "open/QBTethercredAppLink.h"
#include "open/QBURLAuthority.h"

RZ_REGISTER_CLASS(_QBAppLinkOpenState, RZObject);
RZ_REGISTER_CLASS(QBAppLink, RZObject);
RZ_REGISTER_CLASS(_QBAppLinkPlugIn, RZObject);

namespace {

constexpr const char* kFile = "QBAppLink";
// Stands for "all links". The count found never reaches it, so the lookup neither stops early nor
// trims its result.
constexpr size_t kNoLimit = SIZE_MAX;

// The function and line are parameters so that the error names the place that reports the failure
// and not this helper.
kr::Ref<const RZError> statusError(const char* function, int line, OSStatus status, std::string_view debug = {}) {
  return Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, status, function, line, debug);
}
// Has to be a macro: __PRETTY_FUNCTION__ and __LINE__ must be expanded where it is used.
#define QB_STATUS_ERROR(...) statusError(__PRETTY_FUNCTION__, __LINE__, __VA_ARGS__)

// Callers may pass no error pointer. Storing null clears an error left from before.
void store(kr::Ref<const RZError>* out, kr::Ref<const RZError> error) {
  if (out) *out = std::move(error);
}

// Guards the entry points that look up or open links in the name of the current process. Inside
// the daemon they raise instead of returning an error.
void requireNotDaemon(const char* function) {
  if (__QBDefaultsGetSharedInstance()->isServer())
    Quaybell::raiseInvalidParameter("Cannot call this method from within the Quaybell daemon.", function, kFile);
}

const dispatch::Queue& appLinkQueue() { return Quaybell::appLinksQueue(); }

// Fetched at each use, so the set installed by installAppLink is the one seen after it has run.
const Quaybell::AppLinkServices& services() { return Quaybell::Hooks<Quaybell::AppLinkServices>::get(); }

// The state for a request this process makes for itself: the caller's identity is its own audit
// token. The configuration may be null.
kr::Ref<_QBAppLinkOpenState> stateFor(KRURLRef url, const RZObject* configuration) {
  kr::Ref<_QBAppLinkOpenState> state = _QBAppLinkOpenState::make();
  state->setURL(url);
  state->setOpenConfiguration(configuration);
  state->setAuditToken(_QBGetAuditTokenForSelf());
  return state;
}

}  // namespace

namespace Quaybell {

// Made once and never destroyed, so blocks still pending at exit find their queue. It is serial:
// lookups and opens started through it run one after another, in the order they were asked for.
const dispatch::Queue& appLinksQueue() {
  static const dispatch::Queue* const queue = new dispatch::Queue(dispatch::Queue::serial("com.orvane.quaybell.applinks"));
  return *queue;
}

KRStringRef requiresUniversalLinksOptionKey() { return KRSTR("_kQBOpenOptionRequiresUniversalLinksKey"); }
KRStringRef referrerURLOptionKey() { return KRSTR("_kQBOpenOptionReferrerURLKey"); }

}  // namespace Quaybell

// ---- URL components ----

QBAppLinkURLComponents QBAppLinkURLComponents::fromURL(KRURLRef url) {
  // Starts out empty and is returned that way for a null URL or one that cannot be made absolute.
  // The validity check recognises this by the null `url` and answers with a bad-URL error.
  QBAppLinkURLComponents out;
  if (!url) return out;
  // A relative URL gets its scheme and host from its base only once it is made absolute. The text
  // and the part offsets below must both come from this same object, or the substrings would be
  // cut in the wrong places.
  out.url = kr::adopt(KRURLCopyAbsoluteURL(url));
  if (!out.url) return out;
  const std::string_view text = kr::utf8(out.url->absoluteString());
  const kr::URL::Parts& parts = out.url->parts();
  // Lowers ASCII letters alone, whatever the locale, and leaves other bytes untouched.
  // canHandleURLComponents relies on it when it compares the scheme with "http" and "https".
  auto lowered = [](std::string_view s) {
    std::string l(s);
    for (char& c : l) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return l;
  };
  if (parts.scheme.present) out.scheme = lowered(text.substr(parts.scheme.begin, parts.scheme.size));
  if (parts.authority.present) {
    const Quaybell::URLAuthority authority =
        Quaybell::splitAuthority(text.substr(parts.authority.begin, parts.authority.size));
    out.host = lowered(authority.host);
    out.port = authority.port;
  }
  return out;
}

// ---- Open state ----

kr::Ref<_QBAppLinkOpenState> _QBAppLinkOpenState::make() {
  return kr::Ref<_QBAppLinkOpenState>::adopt(new _QBAppLinkOpenState);
}

// The token and the connection describe one caller, so setting a token drops the connection. Null
// clears the identity altogether.
void _QBAppLinkOpenState::setAuditToken(const audit_token_t* token) noexcept {
  hasAuditToken_ = token != nullptr;
  auditToken_ = token ? *token : audit_token_t{};
  connection_ = nullptr;
}

// The token is read from the connection here, once, and kept beside it; a null connection clears
// both.
void _QBAppLinkOpenState::setDWQConnection(RZDWQConnection* connection) {
  connection_ = kr::Ref<RZDWQConnection>(connection);
  hasAuditToken_ = connection != nullptr;
  auditToken_ = connection ? connection->auditToken() : audit_token_t{};
}

void _QBAppLinkOpenState::setURL(KRURLRef url) { URL_ = kr::Ref<KRURLRef>(url); }

// Keeps a copy, so a mutable string changed later by the caller does not alter the state.
void _QBAppLinkOpenState::setBundleIdentifier(KRStringRef identifier) {
  bundleIdentifier_ = identifier ? kr::adopt(KRStringCreateCopy(nullptr, identifier)) : nullptr;
}

// Copied for the same reason as the bundle identifier: the state must not follow later changes to
// the caller's object.
void _QBAppLinkOpenState::setOpenConfiguration(const RZObject* configuration) {
  openConfiguration_ = configuration ? configuration->copy() : nullptr;
}

// The token fields are set directly and not through a setter. The connection object is not carried
// over; the copy knows the caller by the token alone.
kr::Ref<const RZObject> _QBAppLinkOpenState::copy() const {
  kr::Ref<_QBAppLinkOpenState> copied = make();
  copied->URL_ = URL_;  // URLs are immutable: the copy is the object
  copied->setBundleIdentifier(bundleIdentifier_.get());
  copied->setOpenConfiguration(openConfiguration_.get());
  copied->auditToken_ = auditToken_;
  copied->hasAuditToken_ = hasAuditToken_;
  copied->includeLinksForCallingApplication = includeLinksForCallingApplication;
  return kr::Ref<const RZObject>(copied.get());
}

// Writes the URL, the configuration and the flag. The bundle identifier, audit token and
// connection are not archived, so a decoded state has no caller identity until one is set on it.
void _QBAppLinkOpenState::encodeWithCoder(RZCoder& coder) const {
  coder.encodeObject(rz::object(URL_.get()), KRSTR("URL"));
  coder.encodeObject(openConfiguration_.get(), KRSTR("openConfiguration"));
  coder.encodeBool(includeLinksForCallingApplication, KRSTR("includeLinksForCallingApplication"));
}

kr::Ref<const _QBAppLinkOpenState> _QBAppLinkOpenState::initWithCoder(RZCoder& coder) {
  kr::Ref<const kr::Object> url = qb_decodeObjectOfClass(coder, RZClass::url(), KRSTR("URL"));
  // Only the open configuration's own class is decoded; until the open
  // request path registers it, an archived configuration is left out.
  const RZClass* configurationClass = RZClass::named("_QBOpenConfiguration");
  kr::Ref<const kr::Object> configuration =
      configurationClass ? qb_decodeObjectOfClass(coder, configurationClass, KRSTR("openConfiguration")) : nullptr;
  const bool include = coder.decodeBoolForKey(KRSTR("includeLinksForCallingApplication"));
  // One check after all the reads covers each of them. A missing URL is not looked for here;
  // _appLinksWithState refuses a state without one.
  if (coder.error()) return nullptr;
  kr::Ref<_QBAppLinkOpenState> state = make();
  state->setURL(kr::as<kr::URL>(url.get()));
  state->setOpenConfiguration(rz::cast<RZObject>(configuration.get()));
  state->includeLinksForCallingApplication = include;
  return kr::Ref<const _QBAppLinkOpenState>(state.get());
}

// The caller owns the string. The superclass's text is owned as well, hence the adopt.
KRStringRef _QBAppLinkOpenState::copyDebugDescription() const {
  kr::Ref<KRStringRef> base = kr::adopt(RZObject::copyDebugDescription());
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("%@ { URL = %@, openconfig = %@ }"), base.get(), URL_.get(),
                                  openConfiguration_.get());
}

// ---- Links ----

kr::Ref<QBAppLink> QBAppLink::_appLinkWithURL(KRURLRef url, const QBApplicationRecord* record) {
  // A link starts with both its URL and its record. The setters accept null later on, which is why
  // equals() and hash() allow for it.
  QB_REQUIRE_PARAMETER(url != nullptr, "aURL != nil", kFile);
  QB_REQUIRE_PARAMETER(record != nullptr, "appRecord != nil", kFile);
  kr::Ref<QBAppLink> link = kr::Ref<QBAppLink>::adopt(new QBAppLink);
  link->setURL(url);
  link->setTargetApplicationRecord(record);
  return link;
}

// The reference is taken while the lock is held, so a setURL on another thread cannot release the
// object before the caller has it.
kr::Ref<KRURLRef> QBAppLink::URL() const {
  std::lock_guard<std::mutex> guard(lock_);
  return URL_;
}

void QBAppLink::setURL(KRURLRef url) {
  std::lock_guard<std::mutex> guard(lock_);
  URL_ = kr::Ref<KRURLRef>(url);
}

kr::Ref<const QBApplicationRecord> QBAppLink::targetApplicationRecord() const {
  std::lock_guard<std::mutex> guard(lock_);
  return record_;
}

void QBAppLink::setTargetApplicationRecord(const QBApplicationRecord* record) {
  // Worked out before the lock is taken, so the record's own code does not run under lock_. Record
  // and proxy are then replaced together, and the proxy always belongs to the record beside it.
  kr::Ref<const kr::Object> proxy = record ? record->compatibilityObject() : nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  record_ = kr::Ref<const QBApplicationRecord>(record);
  proxy_ = std::move(proxy);
}

kr::Ref<const kr::Object> QBAppLink::targetApplicationProxy() const {
  std::lock_guard<std::mutex> guard(lock_);
  return proxy_;
}

// The proxy is left out because it follows from the record. Each getter takes and releases its
// lock by itself, so the locks of the two links are never held together, and a == b on one thread
// cannot deadlock with b == a on another.
bool QBAppLink::equals(const kr::Object& other) const noexcept {
  if (&other == this) return true;
  const QBAppLink* link = rz::cast<QBAppLink>(&other);
  if (!link) return false;
  kr::Ref<KRURLRef> url = URL(), otherURL = link->URL();
  kr::Ref<const QBApplicationRecord> record = targetApplicationRecord(), otherRecord = link->targetApplicationRecord();
  // Two missing values count as equal, one missing value does not.
  auto same = [](const kr::Object* a, const kr::Object* b) { return a == b || (a && b && KREqual(a, b)); };
  return same(url.get(), otherURL.get()) && same(record.get(), otherRecord.get());
}

// Built from the same two fields that equals() compares, so equal links have equal hashes. A
// missing field adds 0.
KRHashCode QBAppLink::hash() const noexcept {
  kr::Ref<KRURLRef> url = URL();
  kr::Ref<const QBApplicationRecord> record = targetApplicationRecord();
  return (url ? KRHash(url.get()) : 0) ^ (record ? KRHash(record.get()) : 0);
}

KRStringRef QBAppLink::copyDebugDescription() const {
  kr::Ref<KRURLRef> url = URL();
  kr::Ref<const QBApplicationRecord> record = targetApplicationRecord();
  kr::Ref<KRStringRef> name = kr::makeString(rzClass()->name());
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("<%@ %p> { url = %@, app = %@ }"), name.get(), this,
                                  url.get(), record ? record->bundleIdentifier() : nullptr);
}

// The proxy is written too, although initWithCoder does not read it back.
void QBAppLink::encodeWithCoder(RZCoder& coder) const {
  kr::Ref<KRURLRef> url = URL();
  kr::Ref<const QBApplicationRecord> record = targetApplicationRecord();
  kr::Ref<const kr::Object> proxy = targetApplicationProxy();
  coder.encodeObject(rz::object(url.get()), KRSTR("URL"));
  coder.encodeObject(record.get(), KRSTR("targetApplicationRecord"));
  coder.encodeObject(rz::cast<RZObject>(proxy.get()), KRSTR("targetApplicationProxy"));
}

kr::Ref<const QBAppLink> QBAppLink::initWithCoder(RZCoder& coder) {
  kr::Ref<const kr::Object> url = qb_decodeObjectOfClass(coder, RZClass::url(), KRSTR("URL"));
  kr::Ref<const kr::Object> record =
      qb_decodeObjectOfClass(coder, QBApplicationRecord::staticClass(), KRSTR("targetApplicationRecord"));
  // Tested before the link is made, because _appLinkWithURL raises on a null argument. An
  // incomplete or wrongly typed archive thus gives null and no exception.
  if (coder.error() || !kr::as<kr::URL>(url.get()) || !rz::cast<QBApplicationRecord>(record.get())) return nullptr;
  // The proxy is the record's own counterpart, made again from the record.
  return kr::Ref<const QBAppLink>(
      _appLinkWithURL(kr::as<kr::URL>(url.get()), rz::cast<QBApplicationRecord>(record.get())).get());
}

// ---- Validity and lookup ----

bool QBAppLink::URLComponentsAreValidForAppLinks(const QBAppLinkURLComponents* components,
                                                 kr::Ref<const RZError>* error) {
  // Covers missing components as well as those that fromURL could not fill.
  if (!components || !components->url) {
    store(error, _QBMakeRZError(RZURLErrorDomain, RZURLErrorBadURL, nullptr));
    return false;
  }
  // One willing plug-in class is enough. On success *error is left as it was.
  for (const _QBAppLinkPlugIn::PlugInClass& plugInClass : services().plugInClasses())
    if (_QBAppLinkPlugIn::canHandleURLComponents(plugInClass, components)) return true;
  // The URL goes into the error's info, so the receiver can tell which one was unsupported.
  kr::Ref<KRDictionaryRef> info = kr::adopt(
      KRDictionaryCreateWithItems(RZURLErrorFailingURLErrorKey, components->url.get(), nullptr, nullptr));
  store(error, _QBMakeRZError(RZURLErrorDomain, RZURLErrorUnsupportedURL, info.get()));
  return false;
}

bool QBAppLink::_URLIsValidForAppLinks(KRURLRef url, kr::Ref<const RZError>* error) {
  const QBAppLinkURLComponents components = QBAppLinkURLComponents::fromURL(url);
  return URLComponentsAreValidForAppLinks(&components, error);
}

// Checks the URL, then asks the plug-ins in order and collects their links until the limit is
// reached. The result is an owned array with at least one link, or null with an error.
kr::Ref<KRArrayRef> QBAppLink::_appLinksWithState(const _QBAppLinkOpenState* state, QBContext* context, size_t limit,
                                                  kr::Ref<const RZError>* error) {
  if (!state || !state->URL()) {
    store(error, QB_STATUS_ERROR(kQBParamErr, "invalid input parameters"));
    return nullptr;
  }
  const QBAppLinkURLComponents components = QBAppLinkURLComponents::fromURL(state->URL());
  if (!URLComponentsAreValidForAppLinks(&components, error)) return nullptr;
  std::vector<kr::Ref<const kr::Object>> found;
  for (const _QBAppLinkPlugIn::PlugInClass& plugInClass : services().plugInClasses()) {
    // The check above only showed that some class accepts the URL, so each class is still tested
    // by itself.
    if (!_QBAppLinkPlugIn::canHandleURLComponents(plugInClass, &components)) continue;
    // A new plug-in for each lookup, so concurrent lookups share no plug-in state. Components,
    // limit and state have to be set before appLinksWithContext, which gets nothing but the
    // context and the error.
    kr::Ref<_QBAppLinkPlugIn> plugIn = plugInClass.make();
    if (!plugIn) continue;
    plugIn->setURLComponents(components);
    plugIn->limit = limit;
    plugIn->setState(state);
    kr::Ref<const RZError> plugInError;
    kr::Ref<KRArrayRef> links = plugIn->appLinksWithContext(context, &plugInError);
    // Null with an error fails the whole lookup, and links found by earlier plug-ins are dropped.
    // Null without an error only ends the search: what has been found so far is still returned.
    if (!links) {
      if (plugInError) {
        store(error, plugInError);
        return nullptr;
      }
      break;
    }
    for (KRIndex i = 0; i < KRArrayGetCount(links.get()); ++i)
      found.emplace_back(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(links.get(), i)));
    // Later plug-ins are not asked once there are enough links.
    if (found.size() >= limit) break;
  }
  // Plug-ins that answer with empty arrays end up here too, so callers never get an empty array in
  // place of an error.
  if (found.empty()) {
    store(error, QB_STATUS_ERROR(kQBApplicationNotFoundErr));
    return nullptr;
  }
  // Each plug-in is given the full limit, so the sum can exceed it. With a limit of 3, a first
  // answer of 2 links and a second of 3 make 5, of which the first 3 are kept.
  found.resize(std::min(found.size(), limit));
  // Bare pointers for KRArrayCreate; `found` keeps the links alive until the array holds them.
  std::vector<const void*> values;
  for (const auto& link : found) values.push_back(link.get());
  // Clears what the caller's variable held, so a null error goes with a result.
  store(error, nullptr);
  return kr::adopt(KRArrayCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeArrayCallBacks));
}

// Runs on the caller's thread, not on the queue. A null URL or a limit of 0 is a programming error
// and raises; a URL that no plug-in accepts comes back as an error.
kr::Ref<KRArrayRef> QBAppLink::appLinksWithURL(KRURLRef url, size_t limit, bool includeLinksForCurrentApplication,
                                               kr::Ref<const RZError>* error) {
  QB_REQUIRE_PARAMETER(url != nullptr, "aURL != nil", kFile);
  QB_REQUIRE_PARAMETER(limit > 0, "limit > 0", kFile);
  requireNotDaemon(__PRETTY_FUNCTION__);
  kr::Ref<_QBAppLinkOpenState> state = stateFor(url, nullptr);
  state->includeLinksForCallingApplication = includeLinksForCurrentApplication;
  return _appLinksWithState(state.get(), nullptr, limit, error);
}

// Leaves out links that lead to the calling application itself.
kr::Ref<KRArrayRef> QBAppLink::appLinksWithURL(KRURLRef url, size_t limit, kr::Ref<const RZError>* error) {
  return appLinksWithURL(url, limit, false, error);
}

void QBAppLink::getAppLinkWithURL(KRURLRef url, LinkHandler completionHandler) {
  QB_REQUIRE_PARAMETER(completionHandler != nullptr, "completionHandler != nil", kFile);
  // The block runs after this method has returned, so it needs its own reference to the URL.
  kr::Ref<KRURLRef> kept(url);
  appLinkQueue().async([kept, completionHandler] {
    kr::Ref<const RZError> error;
    kr::Ref<KRArrayRef> links = appLinksWithURL(kept.get(), 1, &error);
    kr::Ref<const QBAppLink> first;
    // `first` stays null when the lookup fails, and the handler then gets the error with it.
    if (links && KRArrayGetCount(links.get()) > 0)
      first = kr::Ref<const QBAppLink>(rz::cast<QBAppLink>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(links.get(), 0))));
    // The handler runs on the serial queue, so the next queued lookup or open waits until it
    // returns.
    completionHandler(first, error);
  });
}

// Like getAppLinkWithURL, but without a limit, and the handler gets the whole array or null.
void QBAppLink::getAppLinksWithURL(KRURLRef url, LinksHandler completionHandler) {
  QB_REQUIRE_PARAMETER(completionHandler != nullptr, "completionHandler != nil", kFile);
  kr::Ref<KRURLRef> kept(url);
  appLinkQueue().async([kept, completionHandler] {
    kr::Ref<const RZError> error;
    kr::Ref<KRArrayRef> links = appLinksWithURL(kept.get(), kNoLimit, &error);
    completionHandler(links, error);
  });
}

void QBAppLink::afterAppLinksBecomeAvailableForURL(KRURLRef url, size_t limit, LinksHandler block) {
  QB_REQUIRE_PARAMETER(url != nullptr, "aURL != nil", kFile);
  QB_REQUIRE_PARAMETER(block != nullptr, "block != nil", kFile);
  kr::Ref<const RZError> error;
  // An unsuitable URL is answered at once, on the caller's thread, before this method returns.
  // Anything else is handed on together with the block.
  if (!_URLIsValidForAppLinks(url, &error)) return block(nullptr, error);
  _QBTethercredAppLink::afterAppLinksBecomeAvailableForURL(url, limit, std::move(block));
}

// ---- Opening ----

void QBAppLink::_openWithAppLink(const QBAppLink* link, const _QBAppLinkOpenState* state, InternalOpenHandler handler) {
  // Raises only when both are missing. A link without a state passes this test and is answered
  // with a parameter error below.
  QB_REQUIRE_PARAMETER(link != nullptr || state != nullptr, "appLink != nil || openState != nil", kFile);
  // Holds the handler by reference, so it may be used only until the handler is moved into
  // _openAppLink at the end.
  auto answer = [&](kr::Ref<const RZError> error) {
    if (handler) handler(nullptr, false, error);
  };
  if (!state) return answer(QB_STATUS_ERROR(kQBParamErr, "invalid input parameters"));
  // A given link is used as it is. Without one, the state's URL is looked up with a limit of 1 and
  // the first link is taken.
  kr::Ref<const QBAppLink> chosen(link);
  if (!chosen) {
    kr::Ref<const RZError> error;
    kr::Ref<KRArrayRef> links = _appLinksWithState(state, nullptr, 1, &error);
    if (!links || KRArrayGetCount(links.get()) == 0)
      return answer(error ? error : QB_STATUS_ERROR(kQBApplicationNotFoundErr));
    chosen = kr::Ref<const QBAppLink>(
        rz::cast<QBAppLink>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(links.get(), 0))));
  }
  // Asked for given and looked-up links alike. This is the last check before _openAppLink, which
  // does not ask again.
  if (!chosen->isEnabled()) return answer(QB_STATUS_ERROR(kQBAppLinkDisabledErr));
  _openAppLink(chosen.get(), state, std::move(handler));
}

void QBAppLink::_openAppLink(const QBAppLink* link, const _QBAppLinkOpenState* state, InternalOpenHandler handler) {
  QB_REQUIRE_PARAMETER(link != nullptr, "appLink != nil", kFile);
  QB_REQUIRE_PARAMETER(state != nullptr, "openState != nil", kFile);
  // The options tell the open core to accept universal links only and, when the configuration has
  // one, which URL referred to this one. Without a referrer the key is left out and not set to
  // null.
  kr::Ref<KRMutableDictionaryRef> options = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 2, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(options.get(), Quaybell::requiresUniversalLinksOptionKey(), kKRBooleanTrue);
  if (KRURLRef referrer = services().referrerURL(state->openConfiguration()))
    KRDictionarySetValue(options.get(), Quaybell::referrerURLOptionKey(), referrer);
  kr::Ref<KRURLRef> url = link->URL();
  const void* values[] = {url.get()};
  kr::Ref<KRArrayRef> urls = kr::adopt(KRArrayCreate(nullptr, values, 1, &kKRTypeArrayCallBacks));
  kr::Ref<const QBApplicationRecord> record = link->targetApplicationRecord();
  // Null when the link has lost its record; openURLs is then called without an application.
  kr::Ref<KRURLRef> applicationURL = record ? record->URL() : nullptr;
  // An empty handler is replaced by one that does nothing, because the installed openURLs calls
  // its handler without testing it.
  services().openURLs(urls.get(), applicationURL.get(), options.get(),
                      handler ? std::move(handler) : [](kr::Ref<const kr::Object>, bool, kr::Ref<const RZError>) {});
}

void QBAppLink::openWithConfiguration(const RZObject* configuration, OpenHandler completionHandler) const {
  requireNotDaemon(__PRETTY_FUNCTION__);
  // Link and configuration are retained for the block. The configuration is copied only when
  // stateFor runs on the queue, so it should not be changed before then.
  kr::Ref<const QBAppLink> self(this);
  kr::Ref<const RZObject> kept(configuration);
  appLinkQueue().async([self, kept, completionHandler] {
    kr::Ref<KRURLRef> url = self->URL();
    kr::Ref<_QBAppLinkOpenState> state = stateFor(url.get(), kept.get());
    // Success is judged by the ASN alone: the handler gets true when there is one. The flag that
    // tells whether the application was launched is not passed on.
    _openWithAppLink(self.get(), state.get(), [completionHandler](kr::Ref<const kr::Object> asn, bool, kr::Ref<const RZError> error) {
      if (completionHandler) completionHandler(asn != nullptr, error);
    });
  });
}

void QBAppLink::openWithCompletionHandler(OpenHandler completionHandler) const {
  openWithConfiguration(nullptr, std::move(completionHandler));
}

void QBAppLink::openWithURL(KRURLRef url, const RZObject* configuration, OpenHandler completionHandler) {
  requireNotDaemon(__PRETTY_FUNCTION__);
  kr::Ref<KRURLRef> keptURL(url);
  kr::Ref<const RZObject> kept(configuration);
  // No link is passed, so _openWithAppLink does the lookup itself, on the queue, and reports a
  // failed one through the same handler.
  appLinkQueue().async([keptURL, kept, completionHandler] {
    kr::Ref<_QBAppLinkOpenState> state = stateFor(keptURL.get(), kept.get());
    _openWithAppLink(nullptr, state.get(), [completionHandler](kr::Ref<const kr::Object> asn, bool, kr::Ref<const RZError> error) {
      if (completionHandler) completionHandler(asn != nullptr, error);
    });
  });
}

void QBAppLink::openWithURL(KRURLRef url, OpenHandler completionHandler) {
  openWithURL(url, nullptr, std::move(completionHandler));
}

// ---- Events ----

kr::Ref<const RZObject> QBAppLink::_userActivityWithState(const _QBAppLinkOpenState*, kr::Ref<const RZError>* error) const {
  // No activity is made here, whatever the state. _orvaneEventWithState passes the same null and
  // error on.
  store(error, QB_STATUS_ERROR(kQBOutOfMemoryErr));
  return nullptr;
}

kr::Ref<const RZObject> QBAppLink::_orvaneEventWithState(const _QBAppLinkOpenState* state, bool,
                                                         kr::Ref<const RZError>* error) const {
  // The event carries the activity; without one there is no event.
  return _userActivityWithState(state, error);
}

// ---- Settings ----

bool QBAppLink::areEnabledByDefault() {
  // Outside internal systems the preference is not even read. On internal ones a missing value
  // counts as true, so only an explicit false turns app links off.
  if (!__QBDefaultsGetSharedInstance()->isOrvaneInternal()) return true;
  // Any application's value: the global domain of the current user.
  return Quaybell::platform::preferenceBool(".GlobalPreferences", KRSTR("QBAppLinksEnabledByDefault")).value_or(true);
}

// The answer is the same for each link; neither its URL nor its application plays a part.
bool QBAppLink::isEnabled() const { return areEnabledByDefault(); }

// Refuses either value and stores nothing, so isEnabled() keeps giving the default.
bool QBAppLink::setEnabled(bool, kr::Ref<const RZError>* error) {
  store(error, QB_STATUS_ERROR(kQBUnimplementedErr));
  return false;
}

// An empty dictionary and not null, so callers can read it without a test.
kr::Ref<KRDictionaryRef> QBAppLink::browserSettings() const {
  return kr::adopt(KRDictionaryCreate(nullptr, nullptr, nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                      &kKRTypeDictionaryValueCallBacks));
}

bool QBAppLink::setBrowserSettings(KRDictionaryRef, kr::Ref<const RZError>* error) {
  store(error, QB_STATUS_ERROR(kQBUnimplementedErr));
  return false;
}

bool QBAppLink::removeSettingsReturningError(kr::Ref<const RZError>* error) {
  store(error, QB_STATUS_ERROR(kQBUnimplementedErr));
  return false;
}

// Unlike the per-link settings above, the calls for all settings and for the switch state go to
// the installed services, which installAppLink points at the Tethercred functions.
bool QBAppLink::removeAllSettingsReturningError(kr::Ref<const RZError>* error) {
  return services().removeAllSettings(error);
}

int64_t QBAppLink::settingsSwitchStateForApplicationIdentifier(KRStringRef applicationIdentifier) {
  return services().settingsSwitchState(applicationIdentifier);
}

bool QBAppLink::setSettingsSwitchState(int64_t state, KRStringRef applicationIdentifier, kr::Ref<const RZError>* error) {
  return services().setSettingsSwitchState(state, applicationIdentifier, error);
}

// The handler is optional and is called before this method returns, not on the queue.
void QBAppLink::openInWebBrowser(bool, bool, OpenHandler completionHandler) const {
  if (completionHandler) completionHandler(false, QB_STATUS_ERROR(kQBUnimplementedErr));
}

// This form and the next drop their extra arguments and end in the same unimplemented answer.
void QBAppLink::openInWebBrowser(bool inBrowser, int64_t, KRDictionaryRef, OpenHandler completionHandler) const {
  openInWebBrowser(inBrowser, false, std::move(completionHandler));
}

void QBAppLink::openInWebBrowser(bool inBrowser, int64_t, KRDictionaryRef, const RZObject*,
                                 OpenHandler completionHandler) const {
  openInWebBrowser(inBrowser, false, std::move(completionHandler));
}

// ---- Access: the facility's service details are absent, so it grants none ----

bool QBAppLink::auditTokenHasReadAccess(audit_token_t token) {
  if (!_QBAuditTokenMayMapDatabase(&token)) return false;
  return false;
}

bool QBAppLink::auditTokenHasWriteAccess(audit_token_t) { return false; }

// Without a token for the own process the answer is no access.
bool QBAppLink::currentProcessHasReadAccess() {
  const audit_token_t* token = _QBGetAuditTokenForSelf();
  return token && auditTokenHasReadAccess(*token);
}

bool QBAppLink::currentProcessHasWriteAccess() {
  const audit_token_t* token = _QBGetAuditTokenForSelf();
  return token && auditTokenHasWriteAccess(*token);
}

// ---- Plug-ins ----

std::vector<_QBAppLinkPlugIn::PlugInClass> _QBAppLinkPlugIn::plugInClasses() { return services().plugInClasses(); }

bool _QBAppLinkPlugIn::canHandleURLComponents(const PlugInClass& plugInClass, const QBAppLinkURLComponents* components) {
  if (!components || plugInClass.isBaseClass) return false;
  if (components->scheme.empty() || components->host.empty()) return false;
  // Exact comparison is enough, since fromURL has already lowered the scheme.
  const bool http = components->scheme == "http", https = components->scheme == "https";
  if ((!http && !https) || components->host.find('.') == std::string::npos) return false;
  if (!components->port) return true;
  return (http && *components->port == 80) || (https && *components->port == 443);
}

// The base answer, to be overridden. As it sets an error, a plug-in that keeps it makes
// _appLinksWithState fail as a whole and not just pass to the next class.
kr::Ref<KRArrayRef> _QBAppLinkPlugIn::appLinksWithContext(QBContext*, kr::Ref<const RZError>* error) {
  store(error, QB_STATUS_ERROR(kQBUnimplementedErr));
  return nullptr;
}

// Returns a copy made under the lock, so the caller can read it while another thread sets new
// components.
QBAppLinkURLComponents _QBAppLinkPlugIn::URLComponents() const {
  std::lock_guard<std::mutex> guard(lock_);
  return components_;
}

void _QBAppLinkPlugIn::setURLComponents(const QBAppLinkURLComponents& components) {
  std::lock_guard<std::mutex> guard(lock_);
  components_ = components;
}

kr::Ref<const _QBAppLinkOpenState> _QBAppLinkPlugIn::state() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_;
}

// Holds a reference and not a copy, so changes made to the state later are seen by the plug-in.
void _QBAppLinkPlugIn::setState(const _QBAppLinkOpenState* state) {
  std::lock_guard<std::mutex> guard(lock_);
  state_ = kr::Ref<const _QBAppLinkOpenState>(state);
}

// App links open through the open core's completion-handler function, with
// the referrer of the open configuration, and look links up in the
// web-credentials plug-in.
void Quaybell::Installation::installAppLink() {
  // Starts from the set in force and replaces only the calls named below; any others keep their
  // present value.
  Quaybell::AppLinkServices services = Quaybell::Hooks<Quaybell::AppLinkServices>::get();
  services.plugInClasses = &Quaybell::webCredentialsPlugInClasses;
  services.openURLs = [](KRArrayRef urls, KRURLRef applicationURL, KRDictionaryRef options,
                         QBAppLink::InternalOpenHandler handler) {
    _QBOpenURLsWithCompletionHandler(urls, applicationURL, options,
                                     [handler](QBASNRef asn, uint8_t launched, const RZError* error) {
                                       // The ASN and the error arrive as plain pointers and are
                                       // wrapped in references of their own, so the handler may
                                       // keep them after the callback has returned.
                                       handler(kr::Ref<const kr::Object>(static_cast<const kr::Object*>(static_cast<KRTypeRef>(asn))),
                                               launched != 0, kr::Ref<const RZError>(error));
                                     });
  };
  services.referrerURL = [](const RZObject* configuration) -> KRURLRef {
    const auto* open = rz::cast<_QBOpenConfiguration>(configuration);
    // A configuration of another class gives no referrer, and _openAppLink then leaves the option
    // out. The URL is not owned by the caller.
    return open ? open->referrerURL() : nullptr;
  };
  services.removeAllSettings = &Quaybell::Tethercred::removeAllSettings;
  services.settingsSwitchState = &Quaybell::Tethercred::settingsSwitchState;
  services.setSettingsSwitchState = &Quaybell::Tethercred::setSettingsSwitchState;
  // Installed in one step at the end; the calls assigned above take effect only from here on.
  Quaybell::Hooks<Quaybell::AppLinkServices>::install(services);
}
