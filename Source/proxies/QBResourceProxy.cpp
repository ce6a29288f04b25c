// The base of every proxy: the stored name under the process-wide name lock,
// the icon description, and the base's archive keys.
#include "Quaybell/proxies/QBResourceProxy.h"

#include "Quaybell/base/QBLogging.h"
#include "base/QBAssertions.h"
#include "base/QBSecureCoding.h"

// Holds what proxies share: a localized name and an icon property list, both optional and both
// replaceable on a const proxy. One process-wide mutex guards the two fields. Accessors take a
// reference under it and go on with that reference after releasing it, so no property list is read
// with the lock held.
RZ_REGISTER_CLASS(QBResourceProxy, _QBQueryResult);

std::mutex& QBResourceProxy::nameLock() {
  static std::mutex* lock = new std::mutex;  // lives as long as any proxy may
  return *lock;
}

// Copies the name so that a mutable string changed later by the caller cannot alter the proxy.
QBResourceProxy::QBResourceProxy(KRStringRef localizedName)
    : localizedName_(localizedName ? kr::adopt(KRStringCreateCopy(nullptr, localizedName)) : nullptr) {}

kr::Ref<KRStringRef> QBResourceProxy::storedLocalizedName() const {
  std::lock_guard<std::mutex> guard(nameLock());
  return localizedName_;
}

kr::Ref<KRStringRef> QBResourceProxy::localizedName() const { return storedLocalizedName(); }

void QBResourceProxy::_setLocalizedName(KRStringRef name) const {
  // The copy is made before the lock is taken, which keeps the allocation out of a section that
  // all proxies share.
  kr::Ref<KRStringRef> copy = name ? kr::adopt(KRStringCreateCopy(nullptr, name)) : nullptr;
  std::lock_guard<std::mutex> guard(nameLock());
  localizedName_ = copy;
}

kr::Ref<const _QBLazyPropertyList> QBResourceProxy::_iconsDictionary() const {
  std::lock_guard<std::mutex> guard(nameLock());
  return iconsDictionary_;
}

void QBResourceProxy::_setIconsDictionary(const _QBLazyPropertyList* icons) const {
  std::lock_guard<std::mutex> guard(nameLock());
  iconsDictionary_ = kr::Ref<const _QBLazyPropertyList>(icons);
}

kr::Ref<KRDictionaryRef> QBResourceProxy::iconsDictionary() const {
  kr::Ref<const _QBLazyPropertyList> icons = _iconsDictionary();
  return icons ? icons->propertyList() : nullptr;
}

// Accepts two shapes of KRBundlePrimaryIcon: a dictionary gives its KRBundleIconName entry, a
// plain string is the name itself. Both {KRBundleIconName: "Blue"} and "Blue" give "Blue"; a
// number or an array gives null.
kr::Ref<KRStringRef> QBResourceProxy::primaryIconName() const {
  kr::Ref<const _QBLazyPropertyList> icons = _iconsDictionary();
  if (!icons) return nullptr;
  kr::Ref<const kr::Object> primary = icons->objectForKey(KRSTR("KRBundlePrimaryIcon"), nullptr);
  if (!primary) return nullptr;
  kr::Ref<const kr::Object> name;
  if (primary->typeID() == KRDictionaryGetTypeID()) {
    name = kr::Ref<const kr::Object>(static_cast<const kr::Object*>(KRDictionaryGetValue(
        static_cast<KRDictionaryRef>(static_cast<const void*>(primary.get())), KRSTR("KRBundleIconName"))));
  } else if (primary->typeID() == KRStringGetTypeID()) {
    name = primary;
  } else {
    return nullptr;
  }
  if (!name) return nullptr;
  // Only the dictionary branch can bring a non-string here, since the other one has already
  // checked the type.
  if (name->typeID() != KRStringGetTypeID()) {
    QB_LOG_ERROR(_QBDefaultLog(), "Expected icon name to be a string, but it was a %{public}@",
                 rz::classOf(name.get()) ? rz::classOf(name.get())->nameString() : KRSTR("(unknown)"));
    return nullptr;
  }
  return kr::Ref<KRStringRef>(static_cast<KRStringRef>(static_cast<const void*>(name.get())));
}

kr::Ref<KRStringRef> QBResourceProxy::uniqueIdentifier() const {
  Quaybell::raiseAssertionFailure("-[QBResourceProxy uniqueIdentifier]", "QBResourceProxy",
                                  "Unimplemented exception: Subclasses must implement -uniqueIdentifier");
}

void QBResourceProxy::encodeWithCoder(RZCoder& coder) const {
  _QBQueryResult::encodeWithCoder(coder);
  // storedLocalizedName() is used so that the archive holds the field itself and not whatever
  // localizedName() may give.
  coder.encodeObject(storedLocalizedName().get(), KRSTR("localizedName"));
  coder.encodeObject(_iconsDictionary().get(), KRSTR("iconsDictionary"));
}

bool QBResourceProxy::decodeResourceProxyBase(RZCoder& coder, const QBResourceProxy& proxy) {
  if (!decodeQueryResultBase(coder)) return false;
  kr::Ref<const kr::Object> name = qb_decodeObjectOfClass(coder, RZClass::string(), KRSTR("localizedName"));
  kr::Ref<const kr::Object> icons =
      qb_decodeObjectOfClass(coder, _QBLazyPropertyList::staticClass(), KRSTR("iconsDictionary"));
  if (coder.error()) return false;
  // Written without the name lock, so the proxy must not yet be visible to another thread;
  // initWithCoder meets this by passing one it has just made. When decoding fails, both fields
  // stay untouched.
  proxy.localizedName_ = kr::Ref<KRStringRef>(static_cast<KRStringRef>(static_cast<const void*>(name.get())));
  proxy.iconsDictionary_ = kr::Ref<const _QBLazyPropertyList>(rz::cast<_QBLazyPropertyList>(icons.get()));
  return true;
}

kr::Ref<const QBResourceProxy> QBResourceProxy::initWithCoder(RZCoder& coder) {
  kr::Ref<QBResourceProxy> proxy = kr::Ref<QBResourceProxy>::adopt(new QBResourceProxy());
  if (!decodeResourceProxyBase(coder, *proxy)) return nullptr;
  return proxy;
}
