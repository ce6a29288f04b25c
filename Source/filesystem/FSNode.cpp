// FSNode.cpp — the node's data: creation, reuse, the resource-value cache and
// its life, identity, copying and coding.
#include "filesystem/FSNode.h"

#include "filesystem/FSNodeSupport.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRURLResources.h"
#include "Ostrabase/RZFileManager.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBUtils.h"
#include "base/QBAssertions.h"
#include "base/QBInvalidParameter.h"
#include "base/QBSecureCoding.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

using namespace Quaybell::fsnode;

// Keeps one file URL together with what is known about it, and answers questions about the item
// through the URL's resource cache. The static makers allocate a node and pass it to an init
// method; the path, directory and configuration forms all end in initWithURL, which may return a
// different node when it resolves the receiver. getResourceValue answers the directory question
// from the node's own fact if it has one, and otherwise drops cached values whose life has ended
// before it reads. A node has to go through prepareForReuse before it can be initialized again.
// Copying and decoding build a new node and carry over only part of the state.
RZ_REGISTER_CLASS(FSNode, RZObject);

namespace {

constexpr const char* kSourceFile = "FSUtils";

// Null stands for the built-in clock.
std::atomic<Quaybell::AbsoluteTimeSource> gTimeSource{nullptr};

// The coarse clock is cheap to read and advances only with the system tick, which is fine enough
// for lifetimes of seconds. Being monotonic, it does not jump when the wall clock is set.
uint64_t monotonicNanoseconds() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The format must contain exactly one %p, for the node. Text beyond 159 characters is cut off.
[[noreturn]] void failAssertion(const char* function, const char* format, const void* node) {
  char text[160];
  std::snprintf(text, sizeof text, format, node);
  Quaybell::raiseAssertionFailure(function, kSourceFile, text);
}

// The pointer comparison settles the usual case cheaply; the text comparison catches an equal key
// held in another string object.
bool isDirectoryKey(KRStringRef key) noexcept {
  return key == RZURLIsDirectoryKey || kr::utf8(key) == kr::utf8(RZURLIsDirectoryKey);
}

uint64_t expiryFromNow() noexcept { return Quaybell::FSNodeAbsoluteTime() + _FSNodeInfoLifetimeAbsolute(); }

}  // namespace

// ---- Time ----------------------------------------------------------------------------

void Quaybell::setFSNodeAbsoluteTimeSource(AbsoluteTimeSource source) noexcept {
  // Expiry times already stored are not converted, so after a switch they are compared with the
  // new source's time.
  gTimeSource.store(source, std::memory_order_relaxed);
}

uint64_t Quaybell::FSNodeAbsoluteTime() noexcept {
  AbsoluteTimeSource source = gTimeSource.load(std::memory_order_relaxed);
  return source ? source() : monotonicNanoseconds();
}

uint64_t _FSNodeInfoLifetimeAbsolute() noexcept {
  // Five seconds in clock ticks, worked out once. The low half of the timebase is the numerator
  // and the high half the denominator of nanoseconds per tick: 125/3 gives 5000000000 / 41.67,
  // about 120000000 ticks, and 1/1 gives 5000000000. A zero in either half counts as a ratio of 1.
  static const uint64_t lifetime = [] {
    const uint64_t timebase = _QBGetKernelTimebase();
    const double numerator = static_cast<uint32_t>(timebase);
    const double denominator = static_cast<uint32_t>(timebase >> 32);
    const double ratio = (numerator > 0 && denominator > 0) ? numerator / denominator : 1.0;
    return static_cast<uint64_t>(5000000000.0 / ratio);
  }();
  return lifetime;
}

// ---- Keys ------------------------------------------------------------------------------

KRStringRef FSNodeExtensionKey() noexcept { return KRSTR("com.orvane.QBExtensionKey"); }
KRStringRef FSNodeBundleIdentifierKey() noexcept { return KRSTR("com.orvane.QBBundleIdentifierKey"); }
KRStringRef FSNodeBundleInfoDictionaryKey() noexcept { return KRSTR("com.orvane.QBBundleInfoDictionaryKey"); }
KRStringRef FSNodePkgInfoKey() noexcept { return KRSTR("com.orvane.QBPkgInfoKey"); }

// ---- Creation ----------------------------------------------------------------------------

FSNode::FSNode() noexcept = default;
FSNode::~FSNode() = default;

// A new object starts with one reference, which adopt takes over without adding another.
Ref<FSNode> FSNode::alloc() { return Ref<FSNode>::adopt(new FSNode()); }

// Resets the receiver, settles its URL, then resolves and checks reachability as the flags ask.
// The result is null on failure and may be another node than the receiver after resolving, so
// callers must use the returned one.
Ref<FSNode> FSNode::initWithURL(KRURLRef url, FSNodeFlags flags, ErrorOut error) {
  if (isInitialized_) failAssertion(__PRETTY_FUNCTION__, "Attempted to initialize FSNode %p that was already initialized", this);
  url_.reset();
  // UINT64_MAX means no expiry. It stays in place during the steps below, so the values they read
  // are not cleared halfway through.
  cacheExpiration_.store(UINT64_MAX, std::memory_order_relaxed);
  derivedFacts_.store(0, std::memory_order_relaxed);
  setDirectoryFact(FSNodeDirectoryFact::undetermined);
  hasReferringAliasNode_ = false;
  referringAliasNode_.reset();
  canUseFileCache_ = (flags & kFSNodeFlagUseFileCache) != 0;
  // Set before the remaining steps because URL() refuses an uninitialized node. A failure below
  // leaves it set, so the receiver needs prepareForReuse before another attempt.
  isInitialized_ = true;

  if (!isFileURL(url)) {
    FSNODE_FAIL(error, kQBParamErr, "aURL");
    return nullptr;
  }
  if (flags & kFSNodeFlagCanonicalPath) {
    // The URL itself is asked, so that the answer lands in its own cache.
    KRTypeRef canonical = nullptr;
    // No error is requested: if the canonical path cannot be had, the node simply keeps the given
    // URL.
    if (KRURLCopyResourcePropertyForKey(url, RZURLCanonicalPathKey, &canonical, nullptr) && canonical) {
      Ref<const kr::Object> held = Ref<const kr::Object>::adopt(static_cast<const kr::Object*>(canonical));
      if (KRStringRef path = asString(held.get())) {
        Ref<KRURLRef> rebuilt =
            kr::adopt(KRURLCreateWithFileSystemPath(nullptr, path, kKRURLPOSIXPathStyle, KRURLHasDirectoryPath(url)));
        // When the rebuilt URL equals the given one, the given object is kept, since its cache
        // already holds the value just read.
        if (rebuilt && !KREqual(rebuilt.get(), url)) url_ = std::move(rebuilt);
      }
    }
  }
  if (!url_) url_ = Ref<KRURLRef>(url);
  // The caller's word is taken without a read, and later queries for the directory key are
  // answered from it.
  if (flags & kFSNodeFlagIsDirectory) setDirectoryFact(FSNodeDirectoryFact::directory);

  FSNodeFlags effective = flags;
  // Use of the file cache implies that the node's cached values do not expire.
  if (flags & kFSNodeFlagUseFileCache) effective |= kFSNodeFlagNoCacheExpiry;

  // This reference keeps the receiver alive for the caller, since the makers drop theirs when the
  // call returns.
  Ref<FSNode> node(this);
  if (flags & kFSNodeFlagResolve) {
    // Resolving always includes the reachability check, which below is made on the resolved node,
    // not on the receiver.
    effective |= kFSNodeFlagCheckReachable;
    node = resolvedNodeWithFlags(effective, error);
    if (!node) return nullptr;
  }
  if ((effective & kFSNodeFlagCheckReachable) && !node->checkResourceIsReachableAndReturnError(error)) return nullptr;
  if (effective & kFSNodeFlagNoCacheExpiry) return node;
  // The receiver's own life starts now; a resolved target has its own.
  cacheExpiration_.store(expiryFromNow(), std::memory_order_relaxed);
  return node;
}

Ref<FSNode> FSNode::initWithPath(KRStringRef path, FSNodeFlags flags, ErrorOut error) {
  if (!path) {
    FSNODE_FAIL(error, kQBParamErr, "path");
    return nullptr;
  }
  // The directory flag also shapes the URL itself, not just the fact recorded later.
  Ref<KRURLRef> url = kr::adopt(
      KRURLCreateWithFileSystemPath(nullptr, path, kKRURLPOSIXPathStyle, (flags & kFSNodeFlagIsDirectory) != 0));
  return initWithURL(url.get(), flags, error);
}

Ref<FSNode> FSNode::initWithFileSystemRepresentation(const char* path, FSNodeFlags flags, ErrorOut error) {
  if (!path) {
    FSNODE_FAIL(error, kQBParamErr, "path");
    return nullptr;
  }
  Ref<KRURLRef> url = kr::adopt(KRURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const uint8_t*>(path), static_cast<KRIndex>(std::strlen(path)),
      (flags & kFSNodeFlagIsDirectory) != 0));
  return initWithURL(url.get(), flags, error);
}

Ref<FSNode> FSNode::initWithDirectory(KRSearchPathDirectory directory, KRSearchPathDomainMask domains,
                                      KRStringRef lastPathComponent, bool createIntermediateDirectories,
                                      FSNodeFlags flags, ErrorOut error) {
  RZFileManager* manager = RZFileManager::defaultManager();
  Ref<KRArrayRef> urls = manager->URLsForDirectory(directory, domains);
  if (!urls || KRArrayGetCount(urls) == 0) {
    FSNODE_FAIL(error, kQBDirectoryNotFoundErr, nullptr);
    return nullptr;
  }
  // The first URL of the list is used. The array owns it, so the Ref takes a hold of its own.
  Ref<KRURLRef> url(static_cast<KRURLRef>(KRArrayGetValueAtIndex(urls, 0)));
  const bool isDirectory = (flags & kFSNodeFlagIsDirectory) != 0;
  // A null or empty component leaves the search directory itself as the item.
  if (lastPathComponent && KRStringGetLength(lastPathComponent) > 0)
    url = kr::adopt(KRURLCreateCopyAppendingPathComponent(nullptr, url, lastPathComponent, isDirectory));
  if (!url) {
    FSNODE_FAIL(error, kQBDirectoryNotFoundErr, nullptr);
    return nullptr;
  }
  if (createIntermediateDirectories) {
    // With the directory flag the item itself is created; without it only its parent is, so for
    // "a/b.txt" the directory "a" is made and the file is not.
    Ref<KRURLRef> target = isDirectory ? url : kr::adopt(KRURLCreateCopyDeletingLastPathComponent(nullptr, url));
    Ref<const RZError> createError;
    if (!target || !manager->createDirectoryAtURL(target, true, nullptr, &createError)) {
      if (error) *error = std::move(createError);
      return nullptr;
    }
  }
  return initWithURL(url, flags, error);
}

Ref<FSNode> FSNode::initWithConfigurationString(int32_t name, FSNodeFlags flags, ErrorOut error) {
  char buffer[kFSNodeFileSystemRepresentationSize];
  // confstr returns 0 both for an unknown name, with errno set, and for a name without a value,
  // with errno untouched. Clearing errno first tells the two apart; the second is reported as
  // EINVAL.
  errno = 0;
  // The returned size counts the terminating null, so a value that needs exactly the buffer's size
  // still fits.
  const size_t needed = confstr(name, buffer, sizeof buffer);
  if (needed == 0) {
    FSNODE_FAIL_ERRNO(error, errno ? errno : EINVAL);
    return nullptr;
  }
  // A longer value would come back cut short: never a path of the item meant.
  if (needed > sizeof buffer) {
    FSNODE_FAIL_ERRNO(error, ENAMETOOLONG);
    return nullptr;
  }
  return initWithFileSystemRepresentation(buffer, flags, error);
}

Ref<FSNode> FSNode::nodeWithURL(KRURLRef url, FSNodeFlags flags, ErrorOut error) {
  // The Ref from alloc ends with this statement. If init fails or returns a resolved target, the
  // receiver is freed here unless something else holds it.
  return alloc()->initWithURL(url, flags, error);
}

Ref<FSNode> FSNode::nodeWithPath(KRStringRef path, FSNodeFlags flags, ErrorOut error) {
  return alloc()->initWithPath(path, flags, error);
}

Ref<FSNode> FSNode::nodeWithFileSystemRepresentation(const char* path, FSNodeFlags flags, ErrorOut error) {
  return alloc()->initWithFileSystemRepresentation(path, flags, error);
}

// On success the caller owns one reference to the node. On failure outNode is not written, and the
// error is reduced to its status code.
OSStatus FSNodeCreateWithURL(KRURLRef url, FSNodeFlags flags, FSNode** outNode) {
  if (!url || !outNode) return kQBParamErr;
  Ref<const RZError> error;
  Ref<FSNode> node = FSNode::nodeWithURL(url, flags, &error);
  if (!node) return _QBGetOSStatusFromRZError(error.get());
  *outNode = node.leak();
  return 0;
}

// Releases the URL and the alias node; the expiry, the derived facts and the directory fact are
// reset by the next initWithURL. A second call without an initialization in between is an
// assertion failure.
void FSNode::prepareForReuse() {
  if (!isInitialized_)
    failAssertion(__PRETTY_FUNCTION__, "Attempted to prepare FSNode %p for reuse, but it was already prepared.", this);
  url_.reset();
  setReferringAliasNode(nullptr);
  isInitialized_ = false;
}

// The returned URL is borrowed: the node keeps ownership, and prepareForReuse lets it go.
KRURLRef FSNode::URL() const {
  if (!isInitialized_ || !url_) failAssertion(__PRETTY_FUNCTION__, "Attempted to use uninitialized FSNode %p.", this);
  return url_.get();
}

// ---- Resource values ------------------------------------------------------------------

bool FSNode::cacheIsStale() const noexcept {
  const uint64_t expiration = cacheExpiration_.load(std::memory_order_relaxed);
  // The comparison is strict, so at the exact expiry time the values still count as fresh.
  return expiration != UINT64_MAX && expiration < Quaybell::FSNodeAbsoluteTime();
}

// Reading does not prolong the life of cached values; only a clearing starts a new period. With a
// five-second life, an expiry at 9 s and a call at 10 s, the cache is emptied and the next expiry
// is 15 s.
void FSNode::clearURLPropertyCacheIfStale() const {
  const uint64_t expiration = cacheExpiration_.load(std::memory_order_relaxed);
  if (expiration == UINT64_MAX) return;
  const uint64_t now = Quaybell::FSNodeAbsoluteTime();
  if (expiration < now) {
    // The cache belongs to the URL object, so another node sharing that object loses its cached
    // values too.
    KRURLClearResourcePropertyCache(URL());
    cacheExpiration_.store(now + _FSNodeInfoLifetimeAbsolute(), std::memory_order_relaxed);
  }
}

// Keeps yes/no answers in one 64-bit word: bits 0 to 7 hold the answers, bits 8 to 15 mark which
// are known, and the rest is the cache generation they belong to. A fact must therefore be a bit
// within the low eight. For generation 5 and fact 0x02, yes is kept as 0x50202 and no as 0x50200.
bool FSNode::derivedFact(DerivedFact fact, bool (*compute)(const FSNode& node, bool* keep)) const {
  constexpr uint64_t kTestBits = 0xFFFF;
  clearURLPropertyCacheIfStale();
  // The generation is read before the values the answer comes from, so a
  // change while they are read leaves the answer marked with an older
  // generation, never kept past it.
  const uint64_t generation = _KRURLFileCacheGetGeneration(__KRURLResourceInfoPtr(URL()));
  bool keep = generation != 0;  // with no cache yet there is nothing to keep an answer with
  const uint64_t tag = generation << 16;
  uint64_t kept = derivedFacts_.load(std::memory_order_acquire);
  // An answer counts only if its generation matches and its known bit is set; a clear answer bit
  // alone could also mean "not asked yet".
  if (keep && (kept & ~kTestBits) == tag && (kept >> 8) & fact) return (kept & fact) != 0;
  // compute can clear keep, in which case its answer is returned but not stored.
  const bool answer = compute(*this, &keep);
  if (!keep) return answer;
  uint64_t wanted = 0;
  // A failed exchange reloads kept, so facts that other threads stored meanwhile are merged
  // instead of lost. Bits of another generation are dropped by starting from the bare tag. Adding
  // a "no" for 0x02 to 0x50101 gives 0x50301.
  do {
    const uint64_t base = (kept & ~kTestBits) == tag ? kept : tag;
    wanted = (base & ~uint64_t(fact)) | uint64_t(fact) << 8 | (answer ? uint64_t(fact) : 0);
  } while (!derivedFacts_.compare_exchange_weak(kept, wanted, std::memory_order_acq_rel, std::memory_order_acquire));
  return answer;
}

// Writes the value only on success. Without the I/O option only the cache is asked, and a value
// not in it is an error of its own, distinct from an item that has no value.
bool FSNode::getResourceValue(Ref<const kr::Object>* value, KRStringRef key, FSNodeResourceValueOptions options,
                              ErrorOut error) const {
  if (!key) {
    FSNODE_FAIL(error, kQBParamErr, "key");
    return false;
  }
  KRURLRef url = URL();
  Ref<const kr::Object> found;
  const FSNodeDirectoryFact fact = directoryFact();
  // A known directory fact answers without cache or I/O, whatever the options. Clearing expired
  // values does not reset it.
  if (fact != FSNodeDirectoryFact::undetermined && isDirectoryKey(key)) {
    found = Ref<const kr::Object>(
        rz::object(fact == FSNodeDirectoryFact::directory ? kKRBooleanTrue : kKRBooleanFalse));
  } else {
    clearURLPropertyCacheIfStale();
    KRTypeRef raw = nullptr;
    if (options & kFSNodeResourceValueAllowIO) {
      KRErrorRef platformError = nullptr;
      if (!KRURLCopyResourcePropertyForKey(url, key, &raw, &platformError)) {
        // A failed call may still have handed out a value, which would leak if it were not
        // released here.
        if (raw) KRRelease(raw);
        passError(error, platformError);
        return false;
      }
    } else if (!_KRURLCopyResourcePropertyForKeyFromCache(url, key, &raw)) {
      FSNODE_FAIL(error, kQBNotCachedErr, nullptr);
      return false;
    }
    // The copy calls hand over a reference, so it is adopted, not retained again.
    found = Ref<const kr::Object>::adopt(static_cast<const kr::Object*>(raw));
    // The first answer read is remembered as the node's fact, so later queries for this key skip
    // the cache.
    if (found && fact == FSNodeDirectoryFact::undetermined && isDirectoryKey(key))
      setDirectoryFact(boolValue(found.get()) ? FSNodeDirectoryFact::directory : FSNodeDirectoryFact::notDirectory);
  }
  // Null at this point means that the lookup worked but there is no value; only callers that pass
  // the nil option accept that as success.
  if (!found && !(options & kFSNodeResourceValueAllowNil)) {
    FSNODE_FAIL(error, kQBDataUnavailableErr, nullptr);
    return false;
  }
  // Callers may pass no out-pointer just to learn whether a value is there.
  if (value) *value = std::move(found);
  return true;
}

bool FSNode::getCachedResourceValueIfPresent(Ref<const kr::Object>* value, KRStringRef key, ErrorOut error) const {
  return getResourceValue(value, key, 0, error);
}

bool FSNode::getTemporaryResourceValue(Ref<const kr::Object>* value, KRStringRef key) const {
  return getResourceValue(value, key, 0, nullptr);
}

bool FSNode::setResourceValue(const kr::Object* value, KRStringRef key, FSNodeResourceValueOptions options,
                              ErrorOut error) const {
  // Writing needs the I/O option explicitly, and a null value needs the nil option as well, so
  // neither happens by omission.
  if (!key || !(options & kFSNodeResourceValueAllowIO) || (!value && !(options & kFSNodeResourceValueAllowNil))) {
    FSNODE_FAIL(error, kQBParamErr, "invalid input parameters");
    return false;
  }
  KRErrorRef platformError = nullptr;
  if (!KRURLSetResourcePropertyForKey(URL(), key, value, &platformError)) {
    passError(error, platformError);
    return false;
  }
  // An error object may be set even though the call succeeded; it is released because success
  // reports none.
  if (platformError) KRRelease(platformError);
  return true;
}

void FSNode::setTemporaryResourceValue(const kr::Object* value, KRStringRef key) const {
  if (key) KRURLSetTemporaryResourcePropertyForKey(URL(), key, value);
}

void FSNode::removeCachedResourceValueForKey(KRStringRef key) const {
  if (key) KRURLClearResourcePropertyCacheForKey(URL(), key);
}

bool _FSNodeGetSimpleBoolValue(const FSNode* node, KRStringRef key, uint64_t propertyFlag, uint64_t volumeFlag) {
  return _FSNodeReadSimpleBoolValue(node, key, propertyFlag, volumeFlag, nullptr);
}

// Tries the flag bits of the file cache first and falls back to an ordinary read with I/O. A
// failed read returns false, so callers that must tell it from a real "no" pass read. When both
// flags are given, the property flag is the one used.
bool _FSNodeReadSimpleBoolValue(const FSNode* node, KRStringRef key, uint64_t propertyFlag, uint64_t volumeFlag,
                                bool* read) {
  QB_REQUIRE_PARAMETER(node != nullptr, "inNode != nil", kSourceFile);
  QB_REQUIRE_PARAMETER(key != nullptr, "inKey != nil", kSourceFile);
  if ((propertyFlag || volumeFlag) && FSNodeAccess::canUseFileCache(*node)) {
    if (_KRURLFileCacheRef cache = __KRURLResourceInfoPtr(node->URL())) {
      uint64_t values = 0, valid = 0;
      const uint64_t flag = propertyFlag ? propertyFlag : volumeFlag;
      const bool got = propertyFlag ? _KRURLFileCacheGetFlags(cache, &values, &valid, nullptr, nullptr)
                                    : _KRURLFileCacheGetFlags(cache, nullptr, nullptr, &values, &valid);
      // The valid bit says whether the value bit means anything; without it a clear bit is no
      // answer and the ordinary read follows.
      if (got && (valid & flag)) {
        if (read) *read = true;
        return (values & flag) != 0;
      }
    }
  }
  Ref<const kr::Object> value;
  const bool got = node->getResourceValue(&value, key, kFSNodeResourceValueAllowIO, nullptr);
  if (read) *read = got;
  return got && boolValue(value.get());
}

bool _FSNodeGetTimestampValue(const FSNode* node, KRStringRef key, double* outSeconds, ErrorOut error) {
  QB_REQUIRE_PARAMETER(node != nullptr, "inNode != nil", kSourceFile);
  QB_REQUIRE_PARAMETER(key != nullptr, "inKey != nil", kSourceFile);
  uint64_t mask = 0;
  // The three common dates are fetched through a mask into a plain struct, without making a date
  // object; other keys leave the mask 0 and take the general route below.
  if (kr::utf8(key) == kr::utf8(RZURLCreationDateKey))
    mask = kKRURLCreationTime;
  else if (kr::utf8(key) == kr::utf8(RZURLContentModificationDateKey))
    mask = kKRURLContentModificationTime;
  else if (kr::utf8(key) == kr::utf8(RZURLAttributeModificationDateKey))
    mask = kKRURLAttributeModificationTime;
  if (mask) {
    _KRURLResourceTimes times{};
    uint64_t delivered = 0;
    KRErrorRef platformError = nullptr;
    if (!_KRURLCopyResourcePropertyValuesAndFlags(node->URL(), mask, &times, &delivered, &platformError)) {
      passError(error, platformError);
      return false;
    }
    if (platformError) KRRelease(platformError);
    const double seconds = mask == kKRURLCreationTime              ? times.creationTime
                           : mask == kKRURLContentModificationTime ? times.contentModificationTime
                                                                   : times.attributeModificationTime;
    // An item without this date still succeeds, with 0.0. The general route does the same for a
    // null value or one that is not a date.
    if (outSeconds) *outSeconds = (delivered & mask) ? seconds : 0.0;
    return true;
  }
  Ref<const kr::Object> value;
  if (!node->getResourceValue(&value, key, kFSNodeResourceValueAllowIO | kFSNodeResourceValueAllowNil, error))
    return false;
  double seconds = 0.0;
  if (value && value->typeID() == KRDateGetTypeID()) seconds = KRDateGetAbsoluteTime(rz::handle<KRDateRef>(value.get()));
  if (outSeconds) *outSeconds = seconds;
  return true;
}

// ---- Referring alias -------------------------------------------------------------------

Ref<const FSNode> FSNode::referringAliasNode() const {
  return hasReferringAliasNode_ ? referringAliasNode_ : nullptr;
}

void FSNode::setReferringAliasNode(const FSNode* node) {
  if (!node && !hasReferringAliasNode_) return;
  // The node is retained, and the flag is kept in step with whether there is one.
  referringAliasNode_ = Ref<const FSNode>(node);
  hasReferringAliasNode_ = node != nullptr;
}

// ---- Identity ------------------------------------------------------------------------------

bool FSNode::equals(const kr::Object& other) const noexcept {
  // Goes from cheap to costly: same object, equal URLs, then the file identifiers, which may need
  // I/O. Different URLs of one file can thus be equal, while an identifier that cannot be read on
  // either side makes the nodes unequal.
  if (this == &other) return true;
  const FSNode* node = rz::cast<FSNode>(&other);
  if (!node || !url_ || !node->url_) return false;
  if (KREqual(url_.get(), node->url_.get())) return true;
  Ref<const kr::Object> mine, theirs;
  return getResourceValue(&mine, RZURLFileResourceIdentifierKey, kFSNodeResourceValueAllowIO, nullptr) &&
         node->getResourceValue(&theirs, RZURLFileResourceIdentifierKey, kFSNodeResourceValueAllowIO, nullptr) &&
         KREqual(mine.get(), theirs.get());
}

// Built from the file ID and not from the URL, because equals accepts different URLs for the same
// file and equal nodes must share a hash. A node without a URL or a readable ID hashes to 0.
KRHashCode FSNode::hash() const noexcept {
  if (!url_) return 0;
  Ref<const kr::Object> identifier;
  if (!getResourceValue(&identifier, _kKRURLFileIDKey, kFSNodeResourceValueAllowIO, nullptr)) return 0;
  return KRHash(identifier.get());
}

// ---- Copying -------------------------------------------------------------------------------

Ref<FSNode> FSNode::copyNode() const {
  Ref<FSNode> copy = alloc();
  if (url_) {
    // With a server the copy shares the URL object and so its resource cache; otherwise it gets a
    // new URL object made from the same string and base.
    if (__QBDefaultsGetSharedInstance()->hasServer())
      copy->url_ = url_;
    else
      copy->url_ = kr::adopt(KRURLCreateWithString(nullptr, KRURLGetString(url_), KRURLGetBaseURL(url_)));
  }
  copy->setDirectoryFact(directoryFact());
  if (hasReferringAliasNode_) copy->setReferringAliasNode(referringAliasNode_.get());
  copy->canUseFileCache_ = false;
  // The copy starts a life of its own, even if the original never expires. Derived facts are not
  // carried over, so the copy works them out again.
  copy->cacheExpiration_.store(expiryFromNow(), std::memory_order_relaxed);
  copy->isInitialized_ = isInitialized_;
  return copy;
}

// ---- Descriptions ----------------------------------------------------------------------------

namespace {

char directoryLetter(FSNodeDirectoryFact fact) {
  switch (fact) {
    case FSNodeDirectoryFact::directory:
      return 'y';
    case FSNodeDirectoryFact::notDirectory:
      return 'n';
    default:
      return '?';
  }
}

}  // namespace

KRStringRef FSNode::copyDescription() const {
  FSNodeFileSystemRepresentation path;
  const bool havePath = url_ && getFileSystemRepresentation(path, nullptr);
  // The fixed text with a 64-bit pointer takes about 52 characters, so 64 leaves room beside the
  // path. The 1 is for the "?" shown when there is none.
  std::string text(64 + (havePath ? std::strlen(path) : 1), '\0');
  const int n = std::snprintf(text.data(), text.size() + 1, "<FSNode %p> { isDir = %c, path = '%s' }",
                              static_cast<const void*>(this), directoryLetter(directoryFact()), havePath ? path : "?");
  // snprintf returns the length it wanted, not what it wrote, so the result is capped at the
  // buffer; a negative result gives an empty text.
  text.resize(n > 0 ? std::min(static_cast<size_t>(n), text.size()) : 0);
  return kr::makeString(text).leak();
}

// Gives the same facts as copyDescription but never the path, not even its length.
Ref<KRStringRef> FSNode::redactedDescription() const {
  char text[96];
  std::snprintf(text, sizeof text, "<FSNode %p> { isDir = %c, path = <private> }", static_cast<const void*>(this),
                directoryLetter(directoryFact()));
  return kr::makeString(text);
}

// ---- Coding ----------------------------------------------------------------------------------

Ref<KRSetRef> _FSNodeGetClasses() {
  Ref<KRSetRef> rig = __QBDefaultsGetSharedInstance()->classesWithNameForVettrigs(KRSTR("FSNode"));
  // A non-empty configured set takes precedence over the plain FSNode class.
  if (rig && KRSetGetCount(rig) > 0) return rig;
  // Made once and deliberately never released, so it stays usable during process exit.
  static KRSetRef const own = rz::classSet({FSNode::staticClass()}).leak();
  return Ref<KRSetRef>(own);
}

// The three keys must match those in initWithCoder. The expiry, the derived facts and the
// file-cache setting are not written, so a decoded node starts with fresh ones.
void FSNode::encodeWithCoder(RZCoder& coder) const {
  coder.encodeObject(url_ ? rz::object(url_.get()) : nullptr, KRSTR("URL"));
  coder.encodeInt64(static_cast<int64_t>(directoryFact()), KRSTR("isDirectory"));
  coder.encodeObject(hasReferringAliasNode_ ? referringAliasNode_.get() : nullptr, KRSTR("referringAliasNode"));
}

Ref<const FSNode> FSNode::initWithCoder(RZCoder& coder) {
  Ref<const kr::Object> url = qb_decodeObjectOfClass(coder, RZClass::url(), KRSTR("URL"));
  if (!url || !isFileURL(rz::handle<KRURLRef>(url.get()))) {
    // An error the coder already has is more exact and is left in place.
    if (!coder.error())
      coder.failWithError(_QBMakeRZError(RZMochrelErrorDomain, RZCoderReadCorruptError, nullptr).get());
    return nullptr;
  }
  const int64_t isDirectory = coder.decodeInt64ForKey(KRSTR("isDirectory"));
  Ref<const kr::Object> alias = qb_decodeObjectOfClasses(coder, _FSNodeGetClasses(), KRSTR("referringAliasNode"));
  // Checked after both reads, so a failure in either one ends the decoding before a node is made.
  if (coder.error()) return nullptr;
  Ref<const RZError> error;
  // The node is built by the ordinary initializer on a new object, not on the receiver. With flags
  // 0 it is neither resolved nor checked for reachability, so an item that no longer exists still
  // decodes.
  Ref<FSNode> node = alloc()->initWithURL(rz::handle<KRURLRef>(url.get()), 0, &error);
  if (!node) {
    coder.failWithError(error ? error.get()
                              : _QBMakeRZError(RZMochrelErrorDomain, RZCoderReadCorruptError, nullptr).get());
    return nullptr;
  }
  // 3 is no fact: it stays undetermined rather than being taken for one.
  const int64_t fact = isDirectory & 3;
  // The archive carries the enumerator's number, so 1 and 2 must keep their meaning. Only the low
  // two bits count: a stored 5 is read as 1.
  if (fact == 1 || fact == 2) node->setDirectoryFact(static_cast<FSNodeDirectoryFact>(fact));
  node->setReferringAliasNode(rz::cast<FSNode>(alias.get()));
  return node;
}
