// Sandbox extensions: HMAC-bound tokens for one path, and the record of the
// extensions a process holds.
#include "System/Sandbox.h"

#include "Security/PlatformPaths.h"
#include "Security/PrivateFiles.h"
#include "Security/WyrItem.h"
#include "Security/WyrRandom.h"
#include "Security/YJBase.h"
#include "Security/YJHmac.h"

#include "Kelvane/KRFileDescriptor.h"
#include "Kelvane/KRHex.h"
#include "Kelvane/KROwnedFolder.h"
#include "Kelvane/Kelvane.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

// The two class names that rightsOfClass accepts, compared byte for byte: the first grants reading
// only, the second reading and writing.
const char* const APP_SANDBOX_READ = "com.orvane.app-sandbox.read";
const char* const APP_SANDBOX_READ_WRITE = "com.orvane.app-sandbox.read-write";

namespace sys {

namespace {

// Both the first field of a token's text and the first input of its MAC, so a change here makes
// tokens already issued fail to parse. tokenText prints it with %s, which relies on the view
// covering a whole literal with its terminating NUL.
constexpr std::string_view kTokenPrefix = "QBX1";
// A path below PATH_MAX bytes takes two hex digits per byte. The other fields need at most 106
// characters: 4 for the prefix, 2 for the rights, 30 for three numbers, 64 for the MAC and 6
// separators.
constexpr size_t kMaxTokenLength = 2 * PATH_MAX + 256;
constexpr size_t kMaxRecordSize = 1 << 20;

// ---- The user's secret ------------------------------------------------------

std::mutex secretLock;  // guards secrets; the keychain is read under it
// By user and the folders the keychain lies in (a test moves them).
std::map<std::string, sec::SecretBytes> secrets;  // guarded by secretLock

// The attributes that identify the item, shared by the lookup and the add, so that an add refused
// as a duplicate is followed by a read with the same query.
kr::Ref<KRMutableDictionaryRef> secretQuery() {
  auto query = kr::adopt(KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks,
                                                   &kKRTypeDictionaryValueCallBacks));
  KRDictionarySetValue(query, kWyrClass, kWyrClassGenericPassword);
  KRDictionarySetValue(query, kWyrAttrAccount, KRSTR("sandbox extension key"));
  KRDictionarySetValue(query, kWyrAttrAccessGroup, KRSTR("com.orvane.sandbox"));
  return query;
}

bool readSecret(sec::SecretBytes* out) {
  auto query = secretQuery();
  KRDictionarySetValue(query, kWyrReturnData, kKRBooleanTrue);
  KRTypeRef result = nullptr;
  if (WyrItemCopyMatching(query, &result) != 0 || !result) return false;
  auto data = kr::adopt(static_cast<KRDataRef>(result));
  // An item of another length counts as no secret. userSecret then tries to add one, and if that
  // is refused as a duplicate and the second read fails too, it returns null.
  if (KRDataGetLength(data) != 32) return false;
  out->assign(KRDataGetBytePtr(data), KRDataGetBytePtr(data) + 32);
  return true;
}

// The secret of the effective user; made and stored on first need when
// create is set. Null when there is none.
const sec::SecretBytes* userSecret(bool create) {
  // Held from the lookup to the insertion, so two threads that both need a first secret cannot
  // each make one.
  std::lock_guard lock(secretLock);
  uid_t uid = geteuid();
  // A process that changes its effective user, or whose folders move, gets a separate entry
  // instead of the secret cached for the earlier place.
  std::string where = std::to_string(uid) + "\n" + sec::platformRoot() + "\n" + sec::userLibrary(uid);
  if (auto it = secrets.find(where); it != secrets.end()) return &it->second;
  sec::SecretBytes secret;
  if (!readSecret(&secret)) {
    // Consuming and listing pass false: no token can verify against a secret made just now, so
    // they create none.
    if (!create) return nullptr;
    secret.resize(32);
    if (!sec::randomBytes(secret)) return nullptr;
    auto item = secretQuery();
    auto data = kr::adopt(KRDataCreate(nullptr, secret.data(), 32));
    KRDictionarySetValue(item, kWyrValueData, data.get());
    KRDictionarySetValue(item, kWyrAttrAccessible, kWyrAttrAccessibleAfterFirstUnlock);
    // The add decides between processes racing to create the secret. On a duplicate, the read
    // replaces the bytes generated above, so both processes sign with the stored key.
    OSStatus status = WyrItemAdd(item, nullptr);
    // Another process made it first: take that one.
    if (status == errWyrDuplicateItem ? !readSecret(&secret) : status != 0) return nullptr;
  }
  // The pointer outlives the lock because map nodes do not move and nothing here erases an entry.
  // Code that removed entries would leave callers with a dangling key.
  return &secrets.emplace(std::move(where), std::move(secret)).first->second;
}

// ---- Tokens -----------------------------------------------------------------

using Token = SandboxExtensionToken;

// The prefix and the 13 fixed bytes have constant lengths and the path comes last, so no two
// different tokens give the same MAC input. Numbers go in big-endian: uid 1000 becomes 00 00 03
// e8.
sec::SHA256Digest tokenMAC(const sec::SecretBytes& key, const Token& t) {
  uint8_t fixed[13];
  fixed[0] = t.readWrite ? 1 : 0;
  for (int i = 0; i < 4; ++i) {
    fixed[1 + i] = uint8_t(t.uid >> (24 - 8 * i));
    fixed[5 + i] = uint8_t(t.pid >> (24 - 8 * i));
    fixed[9 + i] = uint8_t(t.version >> (24 - 8 * i));
  }
  return sec::hmacSha256(key, {std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kTokenPrefix.data()),
                                                        kTokenPrefix.size()),
                               std::span<const uint8_t>(fixed), 
                               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.path.data()), t.path.size())});
}

// A read-write token for /tmp with uid 1000, pid 0 and version 0 reads QBX1;rw;1000;0;0;2f746d70;
// followed by the MAC in hex. Hex keeps a semicolon or newline in a path from splitting the
// fields, or the lines of the record.
std::string tokenText(const Token& t) {
  char head[64];
  std::snprintf(head, sizeof head, "%s;%s;%" PRIu32 ";%" PRIu32 ";%" PRIu32 ";", kTokenPrefix.data(),
                t.readWrite ? "rw" : "r", t.uid, t.pid, t.version);
  std::string text = head;
  kr::appendHex(text, {reinterpret_cast<const uint8_t*>(t.path.data()), t.path.size()});
  text += ';';
  kr::appendHex(text, t.mac);
  return text;
}

// Takes lower-case digits only, so a byte string has a single accepted spelling. Empty text gives
// an empty string and succeeds; after a failure the output may hold the bytes decoded so far.
bool parseHex(std::string_view text, std::string* out) {
  if (text.size() % 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

// Accepts one spelling per number: "0" passes, "007" does not. Ten digits at most keep the 64-bit
// sum from overflowing, and the range check then refuses 4294967296.
bool parseNumber(std::string_view text, uint32_t* out) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

// Checks the form alone. Whoever uses the result must still call verifies for the MAC and heldBy
// for the process.
std::optional<Token> parseSandboxExtensionToken(std::string_view text) {
  if (text.size() > kMaxTokenLength) return std::nullopt;
  std::string_view fields[7];
  size_t count = 0, start = 0;
  while (count < 7) {
    // The first six fields end at a semicolon and the seventh takes the rest, so a missing
    // separator fails here and a surplus one is caught below in the last field.
    size_t end = count == 6 ? text.size() : text.find(';', start);
    if (end == std::string_view::npos) return std::nullopt;
    fields[count++] = text.substr(start, end - start);
    start = end + 1;
  }
  if (fields[6].find(';') != std::string_view::npos || fields[0] != kTokenPrefix) return std::nullopt;
  Token t;
  if (fields[1] == "rw")
    t.readWrite = true;
  else if (fields[1] != "r")
    return std::nullopt;
  std::string mac;
  // The MAC's length is settled here, before the fixed 32-byte copy below. A path with an embedded
  // NUL is refused because C calls would see only the part before it.
  if (!parseNumber(fields[2], &t.uid) || !parseNumber(fields[3], &t.pid) || !parseNumber(fields[4], &t.version) ||
      !parseHex(fields[5], &t.path) || !parseHex(fields[6], &mac) || mac.size() != 32 || t.path.empty() ||
      t.path[0] != '/' || t.path.size() >= PATH_MAX || t.path.find('\0') != std::string::npos)
    return std::nullopt;
  std::memcpy(t.mac.data(), mac.data(), 32);
  return t;
}

namespace {

// Recomputes the MAC from the parsed fields, so a change to the rights, uid, pid, version or path
// makes the comparison fail.
bool verifies(const sec::SecretBytes& key, const Token& t) {
  auto expected = tokenMAC(key, t);
  return sec::constantTimeEqual(expected, t.mac);
}

// Pid 0 stands for any process of the user. Otherwise the version must match as well as the pid,
// so a later process that gets the same pid does not inherit the extension.
bool heldBy(const Token& t, const audit_token_t& holder) {
  return t.uid == audit_token_to_euid(holder) &&
         (t.pid == 0 || (t.pid == uint32_t(audit_token_to_pid(holder)) &&
                         t.version == holder.val[kAuditTokenProcessVersion]));
}

// ---- The record of held extensions ----------------------------------------------

std::string recordFolder() {
  std::string library = sec::userLibrary(geteuid());
  return library.empty() ? std::string() : library + "/Sandbox/Extensions";
}

// Pid 4321 with version 7 gives "4321-7". pruneRecords parses this form back, so the two must
// change together.
std::string recordName(pid_t pid, uint32_t version) {
  char name[48];
  std::snprintf(name, sizeof name, "%d-%" PRIu32, static_cast<int>(pid), version);
  return name;
}

struct Held {
  int64_t handle;
  std::string text;
};

std::mutex heldLock;  // guards the three fields below; the record file is written under it
std::vector<Held> held;   // guarded by heldLock
// Starts at 1 because sandbox_extension_consume returns 0 for failure.
int64_t nextHandle = 1;   // guarded by heldLock
bool pruned = false;      // guarded by heldLock

struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};

// Removes the records of processes that no longer run.
void pruneRecords(int folder) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so the scan works on a
  // duplicate and the caller's folder stays open.
  int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  std::unique_ptr<DIR, DirClose> dir(copy >= 0 ? ::fdopendir(copy) : nullptr);
  if (!dir) {
    if (copy >= 0) ::close(copy);
    return;
  }
  while (dirent* e = ::readdir(dir.get())) {
    int pid = 0;
    uint32_t version = 0;
    char tail = 0;
    // The trailing %c matches only if something follows the version: "12-3" converts two items and
    // is examined, "12-3.tmp" converts three and is left alone.
    if (std::sscanf(e->d_name, "%d-%" SCNu32 "%c", &pid, &version, &tail) != 2 || pid <= 0) continue;
    auto token = auditTokenForPid(pid);
    if (!token || token->val[kAuditTokenProcessVersion] != version) ::unlinkat(dirfd(dir.get()), e->d_name, 0);
  }
}

// Writes this process's record; caller holds heldLock.
bool writeRecord() {
  auto self = auditTokenForSelf();
  std::string path = recordFolder();
  if (!self || path.empty()) return false;
  kr::FileDescriptor folder = kr::openPrivateFolder(path, true);
  if (folder.get() < 0) return false;
  if (!pruned) {
    pruneRecords(folder.get());
    pruned = true;
  }
  std::string name = recordName(getpid(), self->val[kAuditTokenProcessVersion]);
  // Holding nothing is recorded by having no file, and a file that was never there counts as
  // success.
  if (held.empty()) return ::unlinkat(folder.get(), name.c_str(), 0) == 0 || errno == ENOENT;
  std::string text;
  // The whole list is rewritten each time, one token per line, which is how extensionsHeldBy
  // splits it.
  for (const Held& h : held) text += h.text + "\n";
  return sec::writeFileAtomically(folder.get(), name.c_str(),
                                  {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, 0600);
}

// The inner value says whether writing is granted, and an empty result means an unknown class.
// Callers must test presence apart from the value, since read-only is a present false.
std::optional<bool> rightsOfClass(const char* extensionClass) {
  if (!extensionClass) return std::nullopt;
  if (std::strcmp(extensionClass, APP_SANDBOX_READ) == 0) return false;
  if (std::strcmp(extensionClass, APP_SANDBOX_READ_WRITE) == 0) return true;
  return std::nullopt;
}

// Returns a strdup'd token that the caller must free, or null with errno set: EINVAL for bad
// arguments, ESRCH without an own audit token, EPERM for a refused right or a holder of another
// user, EIO without a secret.
char* issue(const char* extensionClass, const char* path, uint32_t flags, const audit_token_t* holder) {
  auto readWrite = rightsOfClass(extensionClass);
  char resolved[PATH_MAX];
  if (!readWrite || !path || path[0] != '/' || (flags & ~uint32_t(SANDBOX_EXTENSION_CANONICAL)) ||
      !::realpath(path, resolved) || ((flags & SANDBOX_EXTENSION_CANONICAL) && std::strcmp(resolved, path) != 0)) {
    errno = EINVAL;
    return nullptr;
  }
  // An issuer hands on only what its own sandbox allows it.
  auto self = auditTokenForSelf();
  if (!self) {
    errno = ESRCH;
    return nullptr;
  }
  // Checks the resolved path, the one the token will name, so a symbolic link is judged by its
  // target. Reading is required for both classes, writing only for read-write.
  if (sandbox_check_by_audit_token(*self, "file-read-data", SANDBOX_FILTER_PATH, resolved) != 0 ||
      (*readWrite && sandbox_check_by_audit_token(*self, "file-write-data", SANDBOX_FILTER_PATH, resolved) != 0) ||
      (holder && audit_token_to_euid(*holder) != geteuid())) {
    errno = EPERM;
    return nullptr;
  }
  const sec::SecretBytes* key = userSecret(true);
  if (!key) {
    errno = EIO;
    return nullptr;
  }
  Token t;
  t.readWrite = *readWrite;
  t.uid = geteuid();
  if (holder) {
    t.pid = static_cast<uint32_t>(audit_token_to_pid(*holder));
    t.version = holder->val[kAuditTokenProcessVersion];
  }
  t.path = resolved;
  // Comes last because the MAC covers each field set above.
  t.mac = tokenMAC(*key, t);
  return ::strdup(tokenText(t).c_str());
}

}  // namespace

// The record is treated as a claim: a line counts only if it parses, verifies and belongs to the
// holder, and other lines are skipped. An empty result can mean no extensions or a failure to read
// them.
std::vector<SandboxExtension> extensionsHeldBy(const audit_token_t& holder) {
  std::vector<SandboxExtension> out;
  if (audit_token_to_euid(holder) != geteuid()) return out;
  std::string path = recordFolder();
  if (path.empty()) return out;
  kr::FileDescriptor folder = kr::openPrivateFolder(path, false);
  if (folder.get() < 0) return out;
  std::string name = recordName(audit_token_to_pid(holder), holder.val[kAuditTokenProcessVersion]);
  auto bytes = sec::readFileBounded(folder.get(), name.c_str(), kMaxRecordSize);
  if (!bytes) return out;
  const sec::SecretBytes* key = userSecret(false);
  if (!key) return out;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto t = parseSandboxExtensionToken(line);
    if (t && verifies(*key, *t) && heldBy(*t, holder)) out.push_back({t->path, t->readWrite});
  }
  return out;
}

}  // namespace sys

char* sandbox_extension_issue_file(const char* extension_class, const char* path, uint32_t flags) {
  return sys::issue(extension_class, path, flags, nullptr);
}

char* sandbox_extension_issue_file_to_process(const char* extension_class, const char* path, uint32_t flags,
                                              audit_token_t holder) {
  if (sys::isNullAuditToken(holder)) {
    errno = EINVAL;
    return nullptr;
  }
  return sys::issue(extension_class, path, flags, &holder);
}

// Returns a positive handle, or 0 with errno: EINVAL for a malformed token, EPERM for one that
// does not verify or belongs to another process, EIO if the record cannot be written. Consuming a
// token twice gives two handles, each released separately.
int64_t sandbox_extension_consume(const char* token) {
  auto t = token ? sys::parseSandboxExtensionToken(token) : std::nullopt;
  auto self = sys::auditTokenForSelf();
  if (!t || !self) {
    errno = EINVAL;
    return 0;
  }
  const sec::SecretBytes* key = sys::userSecret(false);
  if (!key || !sys::verifies(*key, *t) || !sys::heldBy(*t, *self)) {
    errno = EPERM;
    return 0;
  }
  std::lock_guard lock(sys::heldLock);
  int64_t handle = sys::nextHandle++;
  sys::held.push_back({handle, token});
  if (!sys::writeRecord()) {
    // heldLock is still held, so the last entry is the one just added. Its handle number is not
    // reused.
    sys::held.pop_back();
    errno = EIO;
    return 0;
  }
  return handle;
}

int sandbox_extension_release(int64_t handle) {
  std::lock_guard lock(sys::heldLock);
  auto it = std::find_if(sys::held.begin(), sys::held.end(), [&](const sys::Held& h) { return h.handle == handle; });
  if (it == sys::held.end()) {
    errno = EINVAL;
    return -1;
  }
  sys::Held removed = std::move(*it);
  sys::held.erase(it);
  if (!sys::writeRecord()) {
    // The extension stays held under its old handle, so the release can be tried again. Its place
    // in the list may change, which is harmless because lookup goes by handle.
    sys::held.push_back(std::move(removed));
    errno = EIO;
    return -1;
  }
  return 0;
}
