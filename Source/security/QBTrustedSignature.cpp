// Trusted signatures and their per-user database.
#include "Quaybell/security/QBTrustedSignature.h"

#include "System/LazySQLite.h"
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Dispatch/Once.h"
#include "Dispatch/Queue.h"
#include "Dispatch/Source.h"
#include "Dispatch/Time.h"
#include "Kelvane/KRBase64.h"
#include "Kelvane/KRDate.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPlaces.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBUtils.h"
#include "Quaybell/registration/QBTrustedPaths.h"
#include "Quaybell/security/QBQuarantine.h"
#include "Security/WyrCSBase.h"
#include "Security/WyrItem.h"
#include "Security/WyrRandom.h"
#include "Security/WyrStaticCode.h"
#include "Security/YJDigest.h"
#include "Security/YJHmac.h"
#include "base/QBAssertions.h"
#include "filesystem/FSNode.h"
#include "registration/QBBundleReadingServices.h"
#include "security/QBSecuritySupport.h"

// Turns a bundle's code hashes into one short string and keeps such strings in an SQLite table,
// where the daemon's check looks them up. Hashes are gathered per architecture, joined in a fixed
// order and digested: with HMAC-SHA256 while this flag is 0, with plain SHA-256 when it is 1.
// Strings keyed with the per-user secret are reused from memory while the executable's file stays
// unchanged. Opening the shared database also starts a timer that deletes old rows. Cache, clock
// and timing each have their own mutex.
uint8_t _QBTrustedSignatureUseHMAC = 0;

namespace Quaybell::security {
namespace {

// The order is part of the signature: hashes are joined in this sequence before they are digested.
// Adding, removing or moving an entry can change the string for a bundle and so stop it from
// matching its stored row.
constexpr const char* kArchitectures[] = {"i386", "x86_64", "arm64"};
constexpr OSStatus kBadObjectFormat = errWyrCSBadObjectFormat;
constexpr OSStatus kSignatureNotVerifiable = errWyrCSSignatureNotVerifiable;
constexpr OSStatus kUnsigned = errWyrCSUnsigned;
constexpr uint32_t kAdhocFlag = 0x2;
constexpr size_t kSecretLength = 32;

std::string pathOf(KRURLRef url) {
  kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle));
  return std::string(kr::utf8(path.get()));
}

kr::Ref<const RZError> statusError(OSStatus status, const char* debugDescription = nullptr) {
  if (debugDescription) return kr::Ref<const RZError>(kr::Error::errorWithDomain(RZOSStatusErrorDomain, status, debugDescription));
  return kr::Ref<const RZError>(kr::Error::errorWithDomain(RZOSStatusErrorDomain, status));
}

// The domain is "SQLite3" and the code is SQLite's own result. A message, when given, goes into
// the error's info dictionary under "errmsg".
kr::Ref<const RZError> sqliteError(int code, const char* message = nullptr) {
  if (!message) return kr::Ref<const RZError>(kr::Error::errorWithDomain(KRSTR("SQLite3"), code));
  kr::Ref<KRStringRef> text = kr::makeString(message);
  const void* keys[] = {KRSTR("errmsg")};
  const void* values[] = {text.get()};
  kr::Ref<KRDictionaryRef> info = kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  return kr::Ref<const RZError>(kr::Error::errorWithDomain(KRSTR("SQLite3"), code, info.get()));
}

void setError(kr::Ref<const RZError>* out, kr::Ref<const RZError> error) {
  if (out) *out = std::move(error);
}

// Ends in an assertion failure and does not return, so callers may use the checked argument right
// after the test.
[[noreturn]] void invalidParameter(const char* function, const char* condition) {
  std::string text = std::string("Invalid parameter not satisfying: ") + condition;
  raiseAssertionFailure(function, "QBTrustedSignature", text.c_str());
}

// ---- Clock and timing ------------------------------------------------------

std::mutex gClockMutex;  // guards gClock, which runs under it
std::function<double()> gClock;  // guarded by gClockMutex

// An installed clock runs while the mutex is held, so it must not call setTrustedSignatureClock,
// which would wait on the same mutex.
double now() {
  {
    std::lock_guard lock(gClockMutex);
    if (gClock) return gClock();
  }
  return KRAbsoluteTimeGetCurrent();
}

// Starts from the struct's own defaults and overrides them one by one. With no library folder, no
// file, or a file above 1 << 20 (1,048,576) bytes, the defaults stand.
_QBTrustedSignatureTrimTiming readTiming() {
  _QBTrustedSignatureTrimTiming timing;
  const std::vector<std::string> libraries =
      kr::places::searchPaths(kKRLibraryDirectory, kKRCurrentUserHomeDomainMask, true);
  if (libraries.empty()) return timing;
  kr::Ref<KRDictionaryRef> prefs =
      readDictionaryFile(libraries.front() + "/Preferences/ByHost/.GlobalPreferences.plist", 1u << 20);
  if (!prefs) return timing;
  auto take = [&](const char* key, double* value) {
    if (KRNumberRef number = asNumber(KRDictionaryGetValue(prefs.get(), kr::makeString(key).get()))) {
      double d = 0;
      // Zero, negative and non-finite numbers are passed over and the default is kept. A
      // granularity of 0 would make std::fmod in _QBTrustedSignatureCurrentTime return NaN, and
      // with it the stored dates.
      if (KRNumberGetValue(number, kKRNumberDoubleType, &d) && std::isfinite(d) && d > 0) *value = d;
    }
  };
  take("QBTrustedSignatureMaxAge", &timing.maxAge);
  take("QBTrustedSignatureGranularity", &timing.granularity);
  take("QBTrustedSignatureInterval", &timing.interval);
  return timing;
}

std::mutex gTimingMutex;  // guards gTiming; it is read from the preferences file under it
// Empty until the first request or until setTrustedSignatureTrimTiming fills it. Once filled from
// the preferences it is not read again, so later edits to that file have no effect on the running
// process.
std::optional<_QBTrustedSignatureTrimTiming> gTiming;  // guarded by gTimingMutex

// ---- The signature cache -----------------------------------------------------

struct ExecutableIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  // Both times are compared down to the nanosecond. The change time also catches a file whose
  // contents were replaced and whose modification time was then set back.
  bool operator==(const ExecutableIdentity& o) const noexcept {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

// An empty path or a failed stat gives no identity. Such an executable is not put in the cache,
// and an entry that already names it is not used.
std::optional<ExecutableIdentity> identityOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return ExecutableIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// Holds what is needed to tell whether a string is still good: the digest kind in force when it
// was made and the executable's state on disk.
struct CachedSignature {
  uint8_t plain = 0;  // the kind the signature was made with
  std::string executable;
  ExecutableIdentity identity;
  std::string signature;
};

// Keyed by the URL's string, so that a look-up copies nothing.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
};
std::mutex gCacheMutex;  // guards gCache; the executable is looked at (stat) under it, nothing else
std::unordered_map<std::string, CachedSignature, StringHash, std::equal_to<>> gCache;  // guarded by gCacheMutex

// The view points into the URL's own string, so it may be used only while the URL lives. The
// insertion in initWithBundleURL copies it into a std::string for that reason.
std::string_view cacheKey(KRURLRef url) { return kr::utf8(KRURLGetString(url)); }

std::optional<std::string> cachedSignature(KRURLRef url) {
  std::lock_guard lock(gCacheMutex);
  auto it = gCache.find(cacheKey(url));
  // An entry made with the other digest kind counts as a miss, so flipping the flag needs no
  // clearing of the cache.
  if (it == gCache.end() || it->second.plain != _QBTrustedSignatureUseHMAC) return std::nullopt;
  // The executable's identity now (one stat); a changed one is computed anew.
  std::optional<ExecutableIdentity> current = identityOf(it->second.executable);
  // A stale entry is left in place. The caller computes the signature afresh and overwrites it
  // under the same key.
  if (!current || !(*current == it->second.identity)) return std::nullopt;
  return it->second.signature;
}

// ---- Hashes ---------------------------------------------------------------

}  // namespace

// Orders by length first and by bytes after that, so a 20-byte hash precedes a 32-byte one
// whatever they contain. Two empty hashes compare equal, and memcmp is not called for them.
bool trustedSignatureHashLess(KRDataRef a, KRDataRef b) {
  const KRIndex la = KRDataGetLength(a), lb = KRDataGetLength(b);
  if (la != lb) return la < lb;
  return la > 0 && std::memcmp(KRDataGetBytePtr(a), KRDataGetBytePtr(b), size_t(la)) < 0;
}

namespace {

// The hashes of one architecture and, when the code verified, its executable's
// path.
kr::Ref<KRArrayRef> hashesOf(KRURLRef url, const char* architecture, std::string* executable,
                             kr::Ref<const RZError>* error) {
  const void* keys[] = {kWyrCodeAttributeArchitecture};
  kr::Ref<KRStringRef> arch = kr::makeString(architecture);
  const void* values[] = {arch.get()};
  kr::Ref<KRDictionaryRef> attributes = kr::adopt(
      KRDictionaryCreate(nullptr, keys, values, 1, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  WyrStaticCodeRef code = nullptr;
  OSStatus status = WyrStaticCodeCreateWithPathAndAttributes(url, 0, attributes.get(), &code);
  kr::Ref<const sec::Code> held = kr::adopt(code);
  // An architecture the code does not contain is no failure: it gives an empty array, distinct
  // from the null returned for errors. A bundle built for arm64 alone thus contributes nothing for
  // the other two and still gets a signature.
  if (status == kBadObjectFormat)
    return kr::adopt(static_cast<KRArrayRef>(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks)));
  if (status != 0) {
    setError(error, statusError(status));
    return nullptr;
  }
  KRDictionaryRef rawInfo = nullptr;
  status = WyrCodeCopySigningInformation(code, 0, &rawInfo);
  // Adopted before the status is tested, so the dictionary is released on the error path too. The
  // hashes collected below are borrowed from it, and it has to stay alive until they are appended
  // to the result.
  kr::Ref<KRDictionaryRef> info = kr::adopt(rawInfo);
  if (status != 0) {
    setError(error, statusError(status));
    return nullptr;
  }
  int32_t flags = 0;
  if (KRNumberRef number = asNumber(KRDictionaryGetValue(info.get(), kWyrCodeInfoFlags)))
    KRNumberGetValue(number, kKRNumberSInt32Type, &flags);
  // Ad hoc signed code is reported as unsigned. It therefore gets no signature string and cannot
  // be looked up in the database.
  if (uint32_t(flags) & kAdhocFlag) {
    setError(error, statusError(kUnsigned));
    return nullptr;
  }
  std::vector<KRDataRef> hashes;
  if (KRArrayRef array = asArray(KRDictionaryGetValue(info.get(), kWyrCodeInfoCdHashes)))
    for (KRIndex i = 0; i < KRArrayGetCount(array); ++i)
      if (KRDataRef data = asData(KRArrayGetValueAtIndex(array, i))) hashes.push_back(data);
  if (hashes.empty()) {
    setError(error, statusError(kSignatureNotVerifiable));
    return nullptr;
  }
  // Sorting makes the result independent of the order in which the signing information lists the
  // hashes. Without it the same code could give different strings.
  std::sort(hashes.begin(), hashes.end(), trustedSignatureHashLess);
  if (executable)
    if (KRURLRef main = asURL(KRDictionaryGetValue(info.get(), kWyrCodeInfoMainExecutable))) *executable = pathOf(main);
  KRMutableArrayRef sorted = KRArrayCreateMutable(nullptr, KRIndex(hashes.size()), &kKRTypeArrayCallBacks);
  for (KRDataRef data : hashes) KRArrayAppendValue(sorted, data);
  return kr::adopt(static_cast<KRArrayRef>(sorted));
}

// ---- The secret ---------------------------------------------------------------

kr::Ref<KRDictionaryRef> secretQuery(KRDataRef data) {
  kr::Ref<KRMutableDictionaryRef> query = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(query.get(), kWyrClass, kWyrClassGenericPassword);
  KRDictionarySetValue(query.get(), kWyrAttrAccount, KRSTR("Quaybell Trusted Signature Database"));
  KRDictionarySetValue(query.get(), kWyrAttrAccessGroup, KRSTR("com.orvane.Quaybell.TrustedSignature"));
  KRDictionarySetValue(query.get(), kWyrAttrSynchronizable, kKRBooleanFalse);
  KRDictionarySetValue(query.get(), kWyrAttrNoLegacy, kKRBooleanTrue);
  KRDictionarySetValue(query.get(), kWyrUseAuthenticationUI, kWyrUseAuthenticationUIFail);
  if (data) {
    KRDictionarySetValue(query.get(), kWyrAttrAccessible, kWyrAttrAccessibleAfterFirstUnlock);
    KRDictionarySetValue(query.get(), kWyrValueData, data);
  } else {
    KRDictionarySetValue(query.get(), kWyrReturnData, kKRBooleanTrue);
    KRDictionarySetValue(query.get(), kWyrMatchLimit, kWyrMatchLimitOne);
  }
  return kr::Ref<KRDictionaryRef>(query.get());
}

// Looks for the stored secret first and makes a new one of 32 random bytes when there is none. An
// item that is found but empty counts as not found.
kr::Ref<KRDataRef> makeSecret() {
  KRTypeRef found = nullptr;
  if (WyrItemCopyMatching(secretQuery(nullptr).get(), &found) == 0) {
    kr::Ref<KRTypeRef> held = kr::adopt(found);
    if (KRDataRef data = asData(found); data && KRDataGetLength(data) > 0) return kr::Ref<KRDataRef>(data);
  }
  uint8_t bytes[kSecretLength];
  if (WyrRandomCopyBytes(kWyrRandomDefault, sizeof bytes, bytes) != 0) {
    QB_LOG_ERROR(securityLog(), "Failed to get random bytes for trusted signatures database. Will use temporary bytes instead.");
    // The fallback bytes are not added to the keychain, so signatures keyed with them match only
    // as long as this process runs.
    arc4random_buf(bytes, sizeof bytes);
    kr::Ref<KRDataRef> temporary = kr::adopt(KRDataCreate(nullptr, bytes, sizeof bytes));
    explicit_bzero(bytes, sizeof bytes);
    return temporary;
  }
  kr::Ref<KRDataRef> secret = kr::adopt(KRDataCreate(nullptr, bytes, sizeof bytes));
  // Clears the stack copy as soon as the data object holds the bytes.
  explicit_bzero(bytes, sizeof bytes);
  // When the item cannot be stored, the secret is still returned and used. It then lasts for this
  // process, as the next one will not find it.
  if (OSStatus status = WyrItemAdd(secretQuery(secret.get()).get(), nullptr); status != 0)
    QB_LOG_ERROR(securityLog(), "Error %i adding secret to Keychain", int(status));
  return secret;
}

// ---- The database ---------------------------------------------------------------

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS trustedSignatures (name TEXT, trustedSignature TEXT UNIQUE PRIMARY KEY NOT NULL, "
    "dateAdded REAL NOT NULL, reserved BLOB);";

// One prepared statement, finalized when it goes.
struct Statement {
  Statement(sqlite3* db, const char* sql) { result = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr); }
  // Finalizing a null statement does nothing in SQLite, so this also holds after a failed prepare.
  ~Statement() { sqlite3_finalize(stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return result == SQLITE_OK && stmt; }
  void text(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the text while binding. Callers may therefore pass a
    // temporary string that is gone before the statement is stepped.
    sqlite3_bind_text(stmt, index, value.data(), int(value.size()), SQLITE_TRANSIENT);
  }
  sqlite3_stmt* stmt = nullptr;
  int result = SQLITE_OK;
};

// Prepares, binds, steps once: true with a cache flush when done, false with
// an "SQLite3" error of the failing result otherwise.
QB_NODISCARD bool runWrite(sqlite3* db, const char* sql, kr::Ref<const RZError>* error, const std::function<void(Statement&)>& bind) {
  Statement s(db, sql);
  if (!s.ok()) {
    setError(error, sqliteError(s.result));
    return false;
  }
  bind(s);
  const int step = sqlite3_step(s.stmt);
  // These statements return no rows, so SQLITE_DONE is the one result that means success. A delete
  // that matches nothing also ends this way and returns true.
  if (step != SQLITE_DONE) {
    setError(error, sqliteError(step));
    return false;
  }
  sqlite3_db_cacheflush(db);
  return true;
}

dispatch::OnceFlag gScheduleOnce;
dispatch::Source* gTrimTimer = nullptr;  // made once, never released

std::once_flag gSharedOnce;
_QBTrustedSignatureDatabase* gShared = nullptr;
kr::Ref<const RZError> gSharedError;

}  // namespace

// Passing an empty function brings back the system clock.
void setTrustedSignatureClock(std::function<double()> clock) {
  std::lock_guard lock(gClockMutex);
  gClock = std::move(clock);
}

// Takes the place of values already read, and when called before the first request it keeps the
// preferences file from being read at all.
void setTrustedSignatureTrimTiming(const _QBTrustedSignatureTrimTiming& timing) {
  std::lock_guard lock(gTimingMutex);
  gTiming = timing;
}

void clearTrustedSignatureCache() {
  std::lock_guard lock(gCacheMutex);
  gCache.clear();
}

}  // namespace Quaybell::security

using namespace Quaybell::security;

const _QBTrustedSignatureTrimTiming& _QBTrustedSignatureGetTrimTiming() {
  std::lock_guard lock(gTimingMutex);
  if (!gTiming) gTiming = readTiming();
  return *gTiming;
}

double _QBTrustedSignatureCurrentTime() {
  const double t = now();
  const double granularity = _QBTrustedSignatureGetTrimTiming().granularity;
  // Rounds down to a multiple of the granularity. With a time of 1000.7 and a granularity of 300,
  // the remainder is 100.7 and the result 900, so signatures added within the same 300 seconds
  // share one date.
  return std::floor(t - std::fmod(t, granularity));
}

// ---- _QBTrustedSignature -----------------------------------------------------

std::optional<_QBTrustedSignature> _QBTrustedSignature::initWithBundleURL(KRURLRef url, kr::Ref<const RZError>* error) {
  return initWithBundleURL(url, nullptr, error);
}

std::optional<_QBTrustedSignature> _QBTrustedSignature::initWithBundleURL(KRURLRef url, KRDataRef secret,
                                                                          kr::Ref<const RZError>* error) {
  if (!url) invalidParameter("-[_QBTrustedSignature initWithBundleURL:secret:error:]", "url != nil");
  // A caller's own secret makes a signature of its own: only those keyed with
  // the per-user secret are kept and reused.
  if (!secret)
    if (std::optional<std::string> cached = cachedSignature(url)) return _QBTrustedSignature(std::move(*cached));

  kr::Ref<KRMutableArrayRef> all = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  std::string executable;
  for (const char* architecture : kArchitectures) {
    // Architectures that verify write the executable's path, and one without code leaves it as it
    // was. A real error in one of them gives up the whole signature, even when others succeeded.
    kr::Ref<KRArrayRef> hashes = hashesOf(url, architecture, &executable, error);
    if (!hashes) return std::nullopt;
    KRArrayAppendArray(all.get(), hashes.get(), KRRangeMake(0, KRArrayGetCount(hashes.get())));
  }
  const uint8_t plain = _QBTrustedSignatureUseHMAC;
  std::string string = generateStringRepresentationWithCDHashes(all.get(), secret);
  if (!secret)
    if (std::optional<ExecutableIdentity> identity = identityOf(executable)) {
      std::lock_guard lock(gCacheMutex);
      gCache[std::string(cacheKey(url))] = CachedSignature{plain, executable, *identity, string};
    }
  if (error) *error = nullptr;
  return _QBTrustedSignature(std::move(string));
}

kr::Ref<KRDataRef> _QBTrustedSignature::secret() {
  // Made on the first call and kept for the life of the process. Initialization of a local static
  // is thread-safe in C++, so simultaneous first callers share one secret and the keychain is
  // asked once.
  static const kr::Ref<KRDataRef> secret = makeSecret();
  return secret;
}

kr::Ref<KRArrayRef> _QBTrustedSignature::cdHashesForURL(KRURLRef url, const char* architecture,
                                                        kr::Ref<const RZError>* error) {
  if (!url) invalidParameter("+[_QBTrustedSignature cdHashesForURL:architecture:error:]", "url != nil");
  if (!architecture) invalidParameter("+[_QBTrustedSignature cdHashesForURL:architecture:error:]", "arch != nil");
  return hashesOf(url, architecture, nullptr, error);
}

// The result is the format version, a letter for the digest kind and the base64 digest, parted by
// semicolons. A row stored under another version or kind therefore cannot equal a newly made
// string.
std::string _QBTrustedSignature::generateStringRepresentationWithCDHashes(KRArrayRef hashes, KRDataRef secret) {
  if (!hashes)
    invalidParameter("+[_QBTrustedSignature generateStringRepresentationWithCDHashes:secret:]", "data != nil");
  const uint8_t plain = _QBTrustedSignatureUseHMAC;
  char prefix[48];
  // 'h' + 8 * 0 is 'h' for the keyed digest and 'h' + 8 * 1 is 'p' for the plain one. A 64-bit
  // version has at most 20 digits, so the prefix needs no more than 24 of the 48 characters, the
  // final zero included.
  std::snprintf(prefix, sizeof prefix, "%llu;%c;", static_cast<unsigned long long>(currentFormatVersion()),
                char('h' + 8 * plain));
  std::vector<uint8_t> bytes;
  for (KRIndex i = 0; i < KRArrayGetCount(hashes); ++i)
    if (KRDataRef data = asData(KRArrayGetValueAtIndex(hashes, i)))
      bytes.insert(bytes.end(), KRDataGetBytePtr(data), KRDataGetBytePtr(data) + KRDataGetLength(data));
  sec::SHA256Digest digest{};
  if (plain) {
    digest = sec::sha256(bytes);
  } else {
    // A caller's secret takes precedence, and the per-user one is fetched only without it. The
    // plain digest above uses neither.
    kr::Ref<KRDataRef> key = secret ? kr::Ref<KRDataRef>(secret) : _QBTrustedSignature::secret();
    digest = sec::hmacSha256(std::span<const uint8_t>(KRDataGetBytePtr(key.get()), size_t(KRDataGetLength(key.get()))),
                             bytes);
  }
  return prefix + kr::base64Encode(digest);
}

void _QBTrustedSignature::disableHMAC() {
  // Takes effect on internal systems only; elsewhere the call leaves the keyed digest in force.
  if (__QBDefaultsGetSharedInstance()->isOrvaneInternal()) _QBTrustedSignatureUseHMAC = 1;
}

// ---- _QBTrustedSignatureDatabase ---------------------------------------------

sqlite3* _QBTrustedSignatureDatabase::openOrCreateDatabaseWithError(const std::string& path,
                                                                     kr::Ref<const RZError>* error) {
  return openOrCreate(path, error, true);
}

sqlite3* _QBTrustedSignatureDatabase::openOrCreate(const std::string& path, kr::Ref<const RZError>* error,
                                                   bool scheduleTrimming) {
  // A library built without mutexes cannot be used here, because callers on several threads and
  // the trim timer work on the same connection.
  if (!sqlite3_threadsafe())
    Quaybell::raiseAssertionFailure("+[_QBTrustedSignatureDatabase openOrCreateDatabaseWithError:]", "QBTrustedSignature",
                          "sqlite3 is not thread-safe.");
  QB_LOG_DEFAULT(securityLog(), "Opening trusted signature database at %s", path.c_str());
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  // Runs twice at most. A corrupt file is deleted on the first pass and created empty on the
  // second, which loses the stored signatures but leaves a working database. Corruption on the
  // second pass is returned as an error.
  for (int attempt = 0;; ++attempt) {
    sqlite3* db = nullptr;
    int result = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
    // A corrupt header may only show at the first statement.
    char* message = nullptr;
    if (result == SQLITE_OK) {
      result = sqlite3_exec(db, kCreateTable, nullptr, nullptr, &message);
      // A file that is no database at all is treated like a corrupt one, so both take the path of
      // deletion and retry below.
      if (result == SQLITE_CORRUPT || result == SQLITE_NOTADB) result = SQLITE_CORRUPT;
      else if (result != SQLITE_OK) {
        // Copied before sqlite3_free, because the error is built from the text after the message
        // is gone.
        const std::string text = message ? message : "";
        sqlite3_free(message);
        sqlite3_close(db);
        setError(error, sqliteError(0, text.c_str()));
        return nullptr;
      }
    }
    sqlite3_free(message);
    if (result == SQLITE_CORRUPT) {
      sqlite3_close(db);
      // A file that has already vanished (ENOENT) is as good as deleted. With another failure to
      // delete it, a retry would meet the same corrupt file.
      if (attempt > 0 || (::unlink(path.c_str()) != 0 && errno != ENOENT)) {
        setError(error, sqliteError(SQLITE_CORRUPT));
        return nullptr;
      }
      continue;
    }
    if (result != SQLITE_OK) {
      // SQLite usually hands out a connection even when opening fails, and it has to be closed.
      // Closing a null one does nothing.
      sqlite3_close(db);
      setError(error, sqliteError(result));
      return nullptr;
    }
    if (scheduleTrimming) scheduleDatabaseTrimming();
    return db;
  }
}

std::unique_ptr<_QBTrustedSignatureDatabase> _QBTrustedSignatureDatabase::initWithPath(const std::string& path,
                                                                                       kr::Ref<const RZError>* error) {
  // A database opened by path does not start the trim timer, which works on the shared database
  // and would open that one as well.
  sqlite3* db = openOrCreate(path, error, false);
  if (!db) return nullptr;
  return std::unique_ptr<_QBTrustedSignatureDatabase>(new _QBTrustedSignatureDatabase(db));
}

std::unique_ptr<_QBTrustedSignatureDatabase> _QBTrustedSignatureDatabase::initWithError(kr::Ref<const RZError>* error) {
  kr::Ref<KRURLRef> url = __QBDefaultsGetSharedInstance()->trustedSignatureDatabaseURL();
  if (!url) {
    setError(error, statusError(kQBOutOfMemoryErr));
    return nullptr;
  }
  sqlite3* db = openOrCreateDatabaseWithError(pathOf(url.get()), error);
  if (!db) return nullptr;
  return std::unique_ptr<_QBTrustedSignatureDatabase>(new _QBTrustedSignatureDatabase(db));
}

_QBTrustedSignatureDatabase::~_QBTrustedSignatureDatabase() { sqlite3_close(_db); }

_QBTrustedSignatureDatabase* _QBTrustedSignatureDatabase::sharedDatabaseWithError(kr::Ref<const RZError>* error) {
  // The outcome of the first attempt is final. After a failure, later callers get a null pointer
  // and the same stored error, with no new attempt before the process ends.
  std::call_once(gSharedOnce, [] {
    kr::Ref<const RZError> failure;
    gShared = initWithError(&failure).release();  // never released
    gSharedError = failure;
  });
  if (!gShared) setError(error, gSharedError);
  return gShared;
}

bool _QBTrustedSignatureDatabase::addTrustedSignature(const _QBTrustedSignature& signature, KRURLRef url,
                                                      kr::Ref<const RZError>* error) {
  return runWrite(_db,
                  "INSERT OR REPLACE INTO trustedSignatures (name, trustedSignature, dateAdded, reserved) "
                  "VALUES (?, ?, ?, ?)",
                  error, [&](Statement& s) {
                    // The bundle's file name is recorded on internal systems alone; otherwise the
                    // column is null. No query here depends on it.
                    if (url && __QBDefaultsGetSharedInstance()->isOrvaneInternal())
                      s.text(1, std::filesystem::path(pathOf(url)).filename().string());
                    else
                      sqlite3_bind_null(s.stmt, 1);
                    s.text(2, signature.stringRepresentation());
                    // With INSERT OR REPLACE, adding a signature that is already present renews
                    // its date, so its age counts from the start again.
                    sqlite3_bind_double(s.stmt, 3, _QBTrustedSignatureCurrentTime());
                    sqlite3_bind_null(s.stmt, 4);
                  });
}

bool _QBTrustedSignatureDatabase::removeTrustedSignature(const _QBTrustedSignature& signature, KRURLRef,
                                                         kr::Ref<const RZError>* error) {
  return runWrite(_db, "DELETE FROM trustedSignatures WHERE trustedSignature = ?", error,
                  [&](Statement& s) { s.text(1, signature.stringRepresentation()); });
}

// Three outcomes: true when a row exists, false when there is none, and no value with an error set
// when the database could not answer. Callers must not read the last one as "unknown signature".
std::optional<bool> _QBTrustedSignatureDatabase::isTrustedSignatureKnown(const _QBTrustedSignature& signature,
                                                                         kr::Ref<const RZError>* error) {
  Statement s(_db, "SELECT trustedSignature FROM trustedSignatures WHERE trustedSignature = ? LIMIT 1");
  if (!s.ok()) {
    setError(error, sqliteError(s.result));
    return std::nullopt;
  }
  s.text(1, signature.stringRepresentation());
  const int step = sqlite3_step(s.stmt);
  if (step == SQLITE_ROW) return true;
  if (step == SQLITE_DONE) return false;
  setError(error, sqliteError(step));
  return std::nullopt;
}

void _QBTrustedSignatureDatabase::updateTimestampForTrustedSignature(const _QBTrustedSignature& signature) {
  // No UPDATE … LIMIT in every SQLite build: the row is found by its key,
  // which is unique, so at most one row changes.
  Statement s(_db, "UPDATE trustedSignatures SET dateAdded = ? WHERE trustedSignature = ?");
  // Failures are ignored here, and a signature that has no row stays absent, since an update does
  // not insert.
  if (!s.ok()) return;
  sqlite3_bind_double(s.stmt, 1, _QBTrustedSignatureCurrentTime());
  s.text(2, signature.stringRepresentation());
  (void)sqlite3_step(s.stmt);
}

void _QBTrustedSignatureDatabase::trim() {
  Statement s(_db, "DELETE FROM trustedSignatures WHERE dateAdded < ?");
  if (!s.ok()) return;
  // Stored dates are rounded down but the current time here is not, so a row can go up to one
  // granularity early. With a maximum age of 10000 and a granularity of 300, a row added at 1000.7
  // is stored as 900 and goes once the time passes 10900, about 9899 seconds after it was added.
  sqlite3_bind_double(s.stmt, 1, now() - _QBTrustedSignatureGetTrimTiming().maxAge);
  (void)sqlite3_step(s.stmt);
  sqlite3_db_cacheflush(_db);
}

// No value means either that there is no row or that the query failed; the two are not told apart.
std::optional<double> _QBTrustedSignatureDatabase::dateAddedForTrustedSignature(const _QBTrustedSignature& signature) {
  Statement s(_db, "SELECT dateAdded FROM trustedSignatures WHERE trustedSignature = ?");
  if (!s.ok()) return std::nullopt;
  s.text(1, signature.stringRepresentation());
  if (sqlite3_step(s.stmt) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_double(s.stmt, 0);
}

void _QBTrustedSignatureDatabase::scheduleDatabaseTrimming() {
  // Opening the database again does not add a second timer. The interval is read at this point, so
  // timing set later does not change how often the timer fires.
  dispatch::once(gScheduleOnce, [] {
    static const dispatch::Queue queue = dispatch::Queue::concurrent("QB trusted signature trim queue", dispatch::QoS::Background);
    const double interval = _QBTrustedSignatureGetTrimTiming().interval;
    // Seconds to nanoseconds: an interval of 3600 becomes 3,600,000,000,000.
    const uint64_t nanoseconds = uint64_t(interval * 1e9);
    gTrimTimer = new dispatch::Source(dispatch::Source::timer(queue));
    if (!*gTrimTimer) return;
    // The first firing is due at once, perhaps while sharedDatabaseWithError is still opening the
    // database. The handler then calls that function too and waits in call_once until the opening
    // is finished.
    gTrimTimer->setTimer(dispatch::kTimeNow, nanoseconds, nanoseconds);
    gTrimTimer->setEventHandler([] { trimDatabase(); });
    // A dispatch source starts out suspended, so the time and the handler are set before this call
    // lets it fire.
    gTrimTimer->resume();
  });
}

void _QBTrustedSignatureDatabase::trimDatabase() {
  // When the shared database could not be opened, the tick does nothing and the error is dropped.
  if (_QBTrustedSignatureDatabase* db = sharedDatabaseWithError(nullptr)) db->trim();
}

// ---- The daemon's check ---------------------------------------------------------

kr::Ref<const kr::Object> _QBServer_IsURLKnownTrusted(KRURLRef url, kr::Ref<const RZError>* error) {
  _QBAssertRunningInServer("_QBServer_IsURLKnownTrusted");
  auto boolean = [](bool value) { return kr::Ref<const kr::Object>(rz::object(value ? kKRBooleanTrue : kKRBooleanFalse)); };
  // A client whose user ID is 0 is answered with false before the URL is even checked, so the
  // per-user database is not opened for it.
  if (__QBDefaultsGetSharedInstance()->proxyUIDForCurrentEffectiveUID() == 0) return boolean(false);
  if (!url || !isFileURL(url)) {
    setError(error, statusError(kQBParamErr, "url"));
    return nullptr;
  }
  // The cheaper answers come first, and their order matters. A wrapped bundle is not known as
  // trusted even at an always trusted path, while such a path outranks the quarantine mark tested
  // after it.
  if (Quaybell::bundleReadingServices()._QBCopyWrapperURLForWrappedBundleURL(url)) return boolean(false);
  if (_QBURLIsAlwaysTrusted(url)) return boolean(true);
  {
    kr::Ref<const RZError> ignored;
    kr::Ref<FSNode> node = FSNode::nodeWithURL(url, 0, &ignored);
    Boolean quarantined = false;
    // A quarantined bundle gets false even if its signature is in the database. When the node or
    // its quarantine state cannot be read, the check goes on to the signature.
    if (node && _QBCopyNodeQuarantineProperties(node.get(), &quarantined, nullptr) == 0 && quarantined)
      return boolean(false);
  }
  std::optional<_QBTrustedSignature> signature = _QBTrustedSignature::initWithBundleURL(url, error);
  // Null means that no answer could be found and error says why; a signature that is simply not in
  // the table gives a false object instead.
  if (!signature) return nullptr;
  _QBTrustedSignatureDatabase* db = _QBTrustedSignatureDatabase::sharedDatabaseWithError(error);
  if (!db) return nullptr;
  std::optional<bool> known = db->isTrustedSignatureKnown(*signature, error);
  if (!known) return nullptr;
  return boolean(*known);
}
