// Disk usage: the figures an application's record hands out, kept on the
// process-wide property queue, fetched (adding nothing on this platform) and
// coded.
#include "Quaybell/records/QBDiskUsage.h"

#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBUtils.h"
#include "base/QBErrors.h"
#include "base/QBImmortal.h"
#include "base/QBSecureCoding.h"
#include "base/QBValidationToken.h"

// Holds an application's usage figures in a mutable dictionary with four known keys and hands them
// out as numbers. The dictionary is read inside sync blocks on one concurrent queue and changed
// inside barrier blocks on the same queue, so a read sees the changes queued before it. The static
// figure is read directly, while the other three getters first run a fetch, which branches on
// whether the process is the server. Coding stores the identifier, the dictionary and the
// validation token, and decoding rebuilds the object through the same initializer that other
// callers use.
RZ_REGISTER_CLASS(_QBDiskUsage, RZObject);

using namespace Quaybell;

namespace {

// The code reported, in the application workspace domain, when a fetch is refused in the sync
// bubble.
constexpr int64_t kSyncBubbleError = 110;

// The four keys are also written into archives as part of the encoded dictionary, so changing one
// would make figures in existing archives unfindable.
KRStringRef staticKey() { return KRSTR("static"); }
KRStringRef dynamicKey() { return KRSTR("dynamic"); }
KRStringRef onDemandResourcesKey() { return KRSTR("ODR"); }
KRStringRef sharedKey() { return KRSTR("shared"); }

// Shared by all instances. Being concurrent, it lets reads overlap, while a barrier block waits
// for running reads and holds back later ones, even those of other objects.
constinit Immortal<dispatch::Queue> gPropertyQueue([] {
  return dispatch::Queue::concurrent("Disk usage property queue");
});
constinit Immortal<dispatch::Queue> gServerQueue([] {
  return dispatch::Queue::concurrent("Disk usage population queue");
});

kr::Ref<KRMutableDictionaryRef> emptyUsage() {
  return kr::adopt(KRDictionaryCreateMutable(nullptr, 4, &kKRTypeDictionaryKeyCallBacks,
                                             &kKRTypeDictionaryValueCallBacks));
}

// A dictionary from strings to numbers.
bool isUsageDictionary(KRDictionaryRef dictionary) {
  // The dictionary's own type is tested first because the decoder may deliver another
  // property-list object.
  if (KRGetTypeID(dictionary) != KRDictionaryGetTypeID()) return false;
  bool shaped = true;
  // The apply function cannot stop early, so the flag only ever goes from true to false. One
  // string value among numbers is enough to reject the whole dictionary, while an empty dictionary
  // passes.
  KRDictionaryApplyFunction(
      dictionary,
      [](const void* key, const void* value, void* context) {
        if (KRGetTypeID(key) != KRStringGetTypeID() || KRGetTypeID(value) != KRNumberGetTypeID())
          *static_cast<bool*>(context) = false;
      },
      &shaped);
  return shaped;
}

}  // namespace

_QBDiskUsage::~_QBDiskUsage() = default;

const dispatch::Queue& _QBDiskUsage::propertyQueue() { return *gPropertyQueue; }

const dispatch::Queue& _QBDiskUsage::_serverQueue() {
  _QBAssertRunningInServer("+[_QBDiskUsage _serverQueue]");
  return *gServerQueue;
}

kr::Ref<_QBDiskUsage> _QBDiskUsage::_initWithBundleIdentifier(KRStringRef bundleIdentifier, KRDictionaryRef knownUsage,
                                                              const _QBBundleIDValidationToken* validationToken) {
  kr::Ref<_QBDiskUsage> made = kr::Ref<_QBDiskUsage>::adopt(new _QBDiskUsage());
  // A missing identifier still gives an object. Its static figure can be read, but
  // _fetchWithDWQConnection will refuse to run.
  made->bundleIdentifier_ = bundleIdentifier ? kr::adopt(KRStringCreateCopy(nullptr, bundleIdentifier)) : nullptr;
  // The figures are copied, so later changes to the caller's dictionary do not show here. No queue
  // is needed yet, because nobody else has seen the object.
  made->usage_ = knownUsage && KRDictionaryGetCount(knownUsage) > 0
                     ? kr::adopt(KRDictionaryCreateMutableCopy(nullptr, 0, knownUsage))
                     : emptyUsage();
  made->validationToken_ = kr::Ref<const _QBBundleIDValidationToken>(validationToken);
  return made;
}

// Answers null for a missing key and for a value that is not a number. The reference is taken
// inside the block, so the number survives a removal that runs right afterwards.
kr::Ref<KRNumberRef> _QBDiskUsage::known(KRStringRef key) const {
  return propertyQueue().sync([&] {
    KRTypeRef value = KRDictionaryGetValue(usage_.get(), key);
    return value && KRGetTypeID(value) == KRNumberGetTypeID() ? kr::Ref<KRNumberRef>(static_cast<KRNumberRef>(value))
                                                               : kr::Ref<KRNumberRef>();
  });
}

// A failed fetch gives null and its error is dropped. After a successful one, the sync read in
// known waits for any barrier block the fetch has queued. The figure may still be missing, since
// success does not mean that one was added.
kr::Ref<KRNumberRef> _QBDiskUsage::fetched(KRStringRef key) const {
  if (!_fetchWithDWQConnection(nullptr, nullptr)) return nullptr;
  return known(key);
}

kr::Ref<KRNumberRef> _QBDiskUsage::staticUsage() const { return known(staticKey()); }
kr::Ref<KRNumberRef> _QBDiskUsage::dynamicUsage() const { return fetched(dynamicKey()); }
kr::Ref<KRNumberRef> _QBDiskUsage::onDemandResourcesUsage() const { return fetched(onDemandResourcesKey()); }
kr::Ref<KRNumberRef> _QBDiskUsage::sharedUsage() const { return fetched(sharedKey()); }

// Returns before the removal has run. A later read through the same queue sees the result, and the
// captured reference keeps the object alive until then.
void _QBDiskUsage::removeAllCachedUsageValues() const {
  kr::Ref<const _QBDiskUsage> self(this);
  propertyQueue().barrierAsync([self] {
    KRMutableDictionaryRef usage = self->usage_.get();
    KRTypeRef kept = KRDictionaryGetValue(usage, staticKey());
    // Emptying the dictionary could release the last reference to the static figure, so it is
    // retained across the removal and released once the dictionary holds it again.
    if (kept) KRRetain(kept);
    KRDictionaryRemoveAllValues(usage);
    if (kept) {
      KRDictionarySetValue(usage, staticKey(), kept);
      KRRelease(kept);
    }
  });
}

bool _QBDiskUsage::_fetchWithDWQConnection(const void* connection, kr::Ref<const RZError>* error) const {
  if (!bundleIdentifier_) {
    if (error)
      *error = makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, kQBParamErr,
                                               "-[_QBDiskUsage _fetchWithDWQConnection:error:]", __LINE__,
                                               "invalid input parameters");
    return false;
  }
  // One missing figure is enough to fetch. With dynamic and ODR present but shared absent, for
  // example, the answer is true. The static key is not consulted, because no fetch is tied to it.
  const bool needed = propertyQueue().sync([&] {
    KRDictionaryRef usage = usage_.get();
    return !KRDictionaryContainsKey(usage, dynamicKey()) || !KRDictionaryContainsKey(usage, onDemandResourcesKey()) ||
           !KRDictionaryContainsKey(usage, sharedKey());
  });
  if (!needed) return true;
  if (__QBDefaultsGetSharedInstance()->isServer()) return fetchServerSideWithConnection(connection, error);
  return fetchClientSideWithError(error);
}

bool _QBDiskUsage::fetchServerSideWithConnection(const void*, kr::Ref<const RZError>* error) const {
  _QBAssertRunningInServer("-[_QBDiskUsage fetchServerSideWithConnection:error:]");
  // In the sync bubble the fetch fails before the dictionary is touched, so the figures already
  // known stay as they are.
  if (__QBDefaultsGetSharedInstance()->isInSyncBubble()) {
    QB_LOG_DEFAULT(*_QBDefaultLog(), "cannot calculate disk usage per bundle in the sync bubble");
    if (error)
      *error = makeRZError(QBApplicationWorkspaceErrorDomain, kSyncBubbleError,
                           "-[_QBDiskUsage fetchServerSideWithConnection:error:]", __LINE__);
    return false;
  }
  // Nothing computes figures here: what is known is merged back unchanged.
  kr::Ref<KRDictionaryRef> figures =
      propertyQueue().sync([&] { return kr::adopt(KRDictionaryCreateCopy(nullptr, usage_.get())); });
  kr::Ref<const _QBDiskUsage> self(this);
  // The write has to be a barrier block because the queue is concurrent. It may run after this
  // method has returned, which is why the block holds references to both the object and the
  // snapshot.
  propertyQueue().barrierAsync([self, figures] {
    KRDictionaryApplyFunction(
        figures.get(),
        [](const void* key, const void* value, void* context) {
          KRDictionarySetValue(static_cast<KRMutableDictionaryRef>(context), key, value);
        },
        const_cast<void*>(static_cast<const void*>(self->usage_.get())));
  });
  return true;
}

// Succeeds without adding anything and leaves the error alone, so in a client the getters answer
// what was passed in or decoded.
bool _QBDiskUsage::fetchClientSideWithError(kr::Ref<const RZError>*) const { return true; }

// The text is formatted inside the block because it prints the dictionary's contents. The caller
// owns the returned string.
KRStringRef _QBDiskUsage::copyDebugDescription() const {
  return propertyQueue().sync([&] {
    return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("<%@ %p> { %@ }"), rzClass()->nameString(), this,
                                    usage_.get());
  });
}

void _QBDiskUsage::encodeWithCoder(RZCoder& coder) const {
  coder.encodeObject(rz::object(bundleIdentifier_.get()), KRSTR("bundleIdentifier"));
  // Encoding inside the block keeps a barrier write from changing the dictionary meanwhile. The
  // other two fields are set only when the object is made, so they need no queue.
  propertyQueue().sync([&] { coder.encodeObject(rz::object(usage_.get()), KRSTR("knownUsage")); });
  coder.encodeObject(validationToken_.get(), KRSTR("validationToken"));
}

kr::Ref<const _QBDiskUsage> _QBDiskUsage::initWithCoder(RZCoder& coder) {
  kr::Ref<const kr::Object> identifier = qb_decodeObjectOfClass(coder, RZClass::string(), KRSTR("bundleIdentifier"));
  // Property-list classes, so that figures of another shape decode as none
  // rather than failing the archive.
  kr::Ref<const kr::Object> usage = qb_decodeObjectOfClasses(coder, ZRZGetPropertyListClasses(), KRSTR("knownUsage"));
  kr::Ref<const kr::Object> token =
      qb_decodeObjectOfClass(coder, _QBBundleIDValidationToken::staticClass(), KRSTR("validationToken"));
  // Values of another type are passed on as null, so a bad identifier or a badly shaped dictionary
  // gives an object without that part, not a failed decode.
  const bool isString = identifier && identifier->typeID() == KRStringGetTypeID();
  const bool isDictionary = usage && isUsageDictionary(rz::handle<KRDictionaryRef>(usage.get()));
  return kr::Ref<const _QBDiskUsage>(
      _initWithBundleIdentifier(isString ? rz::handle<KRStringRef>(identifier.get()) : nullptr,
                                isDictionary ? rz::handle<KRDictionaryRef>(usage.get()) : nullptr,
                                rz::cast<_QBBundleIDValidationToken>(token.get()))
          .get());
}
