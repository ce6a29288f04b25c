// QBPackageExtensions.cpp — the package-extension list, its hand-over to the
// file system and the daemon's and client's answers.
#include "Quaybell/tables/QBPackageExtensions.h"

#include "tables/QBPackageExtensions.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRFileAtomic.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/base/QBServiceArguments.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBSchema.h"
#include "Quaybell/tables/QBBundleClassification.h"
#include "VXStore/VXStringBinding.h"
#include "base/KRValueReaders.h"
#include "base/QBImmortal.h"
#include "base/QBSmallFiles.h"
#include "base/ZKRCollectionHelpers.h"
#include "database/QBDReadService.h"
#include "database/QBDReadServiceClient.h"
#include "database/QBDReadServiceInterface.h"
#include "database/QBDatabase.h"
#include "database/QBDatabaseSave.h"

#include <unistd.h>

#include <mutex>
#include <shared_mutex>
#include <string_view>
#include "tables/QBBodies.h"

namespace Quaybell::PackageExtensions {

namespace {

// Computes the list of package extensions from the extension bindings of a database, keeps the
// last list handed over in process-wide state, and passes it on as a block of fixed-size slots.
// _QBSetKernelPackageExtensions drives the hand-over: it computes the list, swaps it in under the
// lock, then encodes it and gives it to the hook or the state file with the lock released. The
// daemon's answer reuses the kept list when it can take the lock at once, and computes one
// otherwise. Clients ask the daemon through the read service and fall back to a context of their
// own. installBodies connects the request and the save step to the rest of the library.
const Log::Handle& log() { return *_QBDatabaseGetLog(); }

struct State {
  std::shared_mutex lock;  // guards last: shared to read, alone to replace it or to run whileWriting's block
  kr::Ref<KRArrayRef> last;  // lastPackageExtensions
  std::mutex hooksLock;  // guards hooks; nothing nests inside
  Hooks hooks;
};
// State holds mutexes and so can be neither copied nor moved; the lambda returns it as a
// temporary, which the language builds directly in its final place.
constinit Immortal<State> gState{[] { return State(); }};

// Hands out a copy, so callers run the functions with hooksLock released and a hook may itself
// call setHooks without deadlock.
Hooks hooks() {
  std::lock_guard<std::mutex> guard(gState->hooksLock);
  return gState->hooks;
}

// _QBCopyPackageExtensionsUnion: the list from a context of this process.
kr::Ref<KRArrayRef> copyUnion() {
  // Null when the context cannot be opened or no binding names a package extension.
  Hooks h = hooks();
  return h.computeList ? h.computeList() : kr::adopt(_QBCreatePackageExtensionsArray(nullptr));
}

kr::Ref<KRNumberRef> number(int64_t value) { return kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt64Type, &value)); }

// Failures end here: the caller gets no result, and the list it has already stored as the last one
// stays in place.
void writeStateFile(const EntryBlock& block, KRArrayRef extensions) {
  const std::optional<std::string> path = stateFilePath();
  if (!path) {
    QB_LOG_ERROR(log(), "No runtime folder for the package extensions (%u entries)", block.count);
    return;
  }
  kr::Ref<KRMutableDictionaryRef> state = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 4, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  kr::Ref<KRDataRef> entries = kr::adopt(
      KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(block.bytes.data()), KRIndex(block.bytes.size())));
  KRDictionarySetValue(state.get(), KRSTR("EntryCount"), number(block.count).get());
  KRDictionarySetValue(state.get(), KRSTR("EntrySize"), number(block.entrySize).get());
  KRDictionarySetValue(state.get(), KRSTR("Entries"), entries.get());
  KRDictionarySetValue(state.get(), KRSTR("Extensions"), extensions);
  kr::Ref<KRDataRef> bytes = kr::adopt(KRPropertyListCreateData(nullptr, rz::object(state.get()), kKRPropertyListXMLFormat_v1_0, 0, nullptr));
  if (!bytes) return;
  // A view into bytes, which must stay alive until the write is done.
  const std::string_view text(reinterpret_cast<const char*>(KRDataGetBytePtr(bytes.get())),
                              size_t(KRDataGetLength(bytes.get())));
  if (const int error = kr::writeFileAtomically(*path, text, 0644); error != 0) {
    QB_LOG_ERROR(log(), "Could not write the package extensions to %s: errno %d", path->c_str(), error);
    return;
  }
  QB_LOG_DEFAULT(log(), "Set %u package extensions (entry size %u)", block.count, block.entrySize);
}

// The read service's request: the daemon's list, or -10817 when it is empty.
void getKernelPackageExtensions(MapDB::ReadService&, RZDWQConnection&, Quaybell::ServiceArguments, RZDWQReply reply) {
  kr::Ref<KRArrayRef> list = kr::adopt(_QBCopyKernelPackageExtensionsAsQBD());
  if (list && KRArrayGetCount(list.get()) > 0) {
    reply({kr::Ref<const kr::Object>(rz::object(list.get())), nullptr});
    return;
  }
  reply({nullptr, makeRZError(RZOSStatusErrorDomain, kQBDataErr, "getKernelPackageExtensions", __LINE__)});
}

using namespace Classes;

// The request joins the read service's table when the library installs its bodies, and
// the save's flag 0x4 step its hooks.
void installBodies() {
  MapDB::readServiceTable().add({kGetKernelPackageExtensions,
                                 {},
                                 {array, error},
                                 &getKernelPackageExtensions,
                                 false,
                                 {},
                                 {{0, {array, string}}}});
  // Works on a copy of the installed hooks and stores the whole set again, so the other entries
  // survive. An updateKernelPackageExtensions that is already present wins over this one.
  Database::SaveHooks save = Database::saveHooks();
  if (!save.updateKernelPackageExtensions) {
    save.updateKernelPackageExtensions = &saveDidChangePackageExtensions;
    Database::setSaveHooks(std::move(save));
  }
}

// The daemon's list through the read service; null without an answer.
kr::Ref<KRArrayRef> askDaemon() {
  MapDB::ReadClient& client = MapDB::ReadClient::forDomain(nullptr);
  kr::Ref<RZDWQConnection> connection = client.connection();
  if (!connection) return nullptr;
  kr::Ref<KRArrayRef> answer;
  // With no error handler, a failed call simply leaves answer null.
  kr::Ref<RZDWQRemoteObjectProxy> proxy =
      connection->synchronousRemoteObjectProxyWithErrorHandler(nullptr, MapDB::kReplyLimit);
  proxy->call(kGetKernelPackageExtensions, {}, [&](RZDWQArguments arguments) {
    KRArrayRef list = argumentAt<KRArrayRef>(arguments, 0);
    // The list comes from another process, so its element types are checked first. An empty or
    // mistyped list counts as no answer, which sends the client to its own context.
    if (list && IsKRArrayOfStrings(list) && KRArrayGetCount(list) > 0) answer = kr::Ref<KRArrayRef>(list);
  });
  return answer;
}

}  // namespace

// Makes two passes, the first to check and measure every string and the second to copy. One
// unusable element rejects the whole list, so a block never holds only part of it. For "app" and
// "bundle" the longest length is 6, entrySize is 7 and the block has 14 bytes, with "app" at
// offset 0 and "bundle" at offset 7.
std::optional<EntryBlock> makeEntryBlock(KRArrayRef extensions) {
  const KRIndex count = extensions ? KRArrayGetCount(extensions) : 0;
  if (count <= 0) return std::nullopt;
  size_t longest = 0;
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef value = KRArrayGetValueAtIndex(extensions, i);
    if (!value || KRGetTypeID(value) != KRStringGetTypeID()) return std::nullopt;
    const std::string_view text = kr::utf8(static_cast<KRStringRef>(value));
    // A NUL inside would make the slot name a shorter extension.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    longest = std::max(longest, text.size());
  }
  EntryBlock block;
  block.count = uint32_t(count);
  block.entrySize = uint32_t(longest + 1);
  // The zero fill supplies both the terminators and the padding; the copy below writes only the
  // characters.
  block.bytes.assign(size_t(count) * block.entrySize, '\0');
  for (KRIndex i = 0; i < count; ++i) {
    const std::string_view text = kr::utf8(static_cast<KRStringRef>(KRArrayGetValueAtIndex(extensions, i)));
    text.copy(block.bytes.data() + size_t(i) * block.entrySize, text.size());
  }
  return block;
}

std::optional<std::string> stateFilePath() {
  std::optional<std::string> folder = kr::places::runtimeDirectory(geteuid());
  if (!folder) return std::nullopt;
  return *folder + "/" + kStateFileName;
}

void setHooks(Hooks h) {
  std::lock_guard<std::mutex> guard(gState->hooksLock);
  gState->hooks = std::move(h);
}

// The new reference is taken while the lock is held, so a later swap cannot free the list under
// the caller.
kr::Ref<KRArrayRef> lastHandedOver() {
  std::shared_lock<std::shared_mutex> guard(gState->lock);
  return gState->last;
}

void resetLastHandedOver() {
  std::unique_lock<std::shared_mutex> guard(gState->lock);
  gState->last = nullptr;
}

// The block must not call lastHandedOver, resetLastHandedOver or _QBSetKernelPackageExtensions on
// the same thread, since they would wait for the lock that thread already holds.
void whileWriting(const std::function<void()>& block) {
  std::unique_lock<std::shared_mutex> guard(gState->lock);
  block();
}

// The first line that starts with the key decides: an empty value or one with a non-digit gives
// none, without looking at later lines.
std::optional<uint32_t> consoleOwner() {
  // The seat manager's record of the first seat names its active user.
  const std::optional<std::string> seat = readSmallFile(kr::places::rooted("/run/systemd/seats/seat0"), 64 * 1024);
  if (!seat) return std::nullopt;
  constexpr std::string_view kKey = "ACTIVE_UID=";
  for (size_t at = 0; at < seat->size();) {
    size_t end = seat->find('\n', at);
    // The last line may lack a newline; it then runs to the end of the text.
    if (end == std::string::npos) end = seat->size();
    const std::string_view line(seat->data() + at, end - at);
    if (line.starts_with(kKey)) {
      uint32_t uid = 0;
      const std::string_view digits = line.substr(kKey.size());
      if (digits.empty() || digits.size() > 10) return std::nullopt;
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        uid = uid * 10 + uint32_t(c - '0');
      }
      return uid;
    }
    // Steps over the newline. After an unterminated last line this is one past the size, which
    // also ends the loop.
    at = end + 1;
  }
  return std::nullopt;
}

void saveDidChangePackageExtensions(_QBDatabase* db) {
  if (!db) return;
  const uint32_t user = _QBDatabaseGetSessionKey(db).uid;
  const std::optional<uint32_t> owner = consoleOwner();
  // With owner 1000, a save for user 1000 hands the list over and one for user 0 does not.
  if (owner ? *owner == user : user == 0) _QBSetKernelPackageExtensions();
}

}  // namespace Quaybell::PackageExtensions

using namespace Quaybell;
using namespace Quaybell::PackageExtensions;

// Returns an owned set, or null without a database or when no binding is a package extension.
KRSetRef _QBCopyPackageExtensions(QBContext* context) {
  _QBDatabase* db = context ? context->db.get() : nullptr;
  if (!db) return nullptr;
  kr::Ref<KRArrayRef> strings =
      kr::adopt(VXStringBindingCopyKRStrings(db->store(), &db->schema()->bindingMaps[kQBBindingMapExtension]));
  kr::Ref<KRMutableSetRef> set = kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks));
  for (KRIndex i = 0, n = strings ? KRArrayGetCount(strings.get()) : 0; i < n; ++i) {
    KRStringRef extension = static_cast<KRStringRef>(KRArrayGetValueAtIndex(strings.get(), i));
    if (isPackageExtension(context, true, extension)) KRSetAddValue(set.get(), extension);
  }
  // This test has to come before the two fixed extensions are added; after them the set could
  // never be empty and the null result would be lost.
  if (KRSetGetCount(set.get()) == 0) return nullptr;
  KRSetAddValue(set.get(), KRSTR("app"));
  KRSetAddValue(set.get(), KRSTR("service"));
  return set.leak();
}

// _QBCreatePackageExtensionsArrayForContext.
static KRArrayRef createArrayForContext(KRAllocatorRef allocator, QBContext* context) {
  // The array takes its order from a set, so callers must not read a meaning into the order.
  kr::Ref<KRSetRef> set = kr::adopt(_QBCopyPackageExtensions(context));
  return set ? ZKRArrayCreateWithSet(allocator, set.get(), &kKRTypeArrayCallBacks) : nullptr;
}

KRArrayRef _QBCreatePackageExtensionsArray(KRAllocatorRef allocator) {
  QBContext context;
  if (_QBContextInit(&context) != 0) return nullptr;
  // The list is built while the context is still open, because it reads the context's database.
  KRArrayRef list = createArrayForContext(allocator, &context);
  _QBContextDestroy(&context);
  return list;
}

// The list is computed before the lock is taken, which keeps a slow computation from blocking
// readers. A null or empty list changes nothing: the kept list and the state file stay as they
// were.
void _QBSetKernelPackageExtensions(void) {
  kr::Ref<KRArrayRef> list = copyUnion();
  if (!list || KRArrayGetCount(list.get()) == 0) return;
  {
    std::unique_lock<std::shared_mutex> guard(gState->lock);
    // Kept before it is encoded, so the daemon answers with this list even when no block can be
    // made from it.
    gState->last = list;
  }
  const std::optional<EntryBlock> block = makeEntryBlock(list.get());
  if (!block) return;
  Hooks h = hooks();
  if (h.handOver)
    h.handOver(*block, list.get());
  else
    writeStateFile(*block, list.get());
}

KRArrayRef _QBCopyKernelPackageExtensionsAsQBD(void) {
  {
    // Does not wait: if the lock is not free, or no list has been handed over yet, the answer is
    // computed instead.
    std::shared_lock<std::shared_mutex> guard(gState->lock, std::try_to_lock);
    if (guard.owns_lock() && gState->last) return kr::Ref<KRArrayRef>(gState->last).leak();
  }
  // The computed list is not kept; only a hand-over sets the last one.
  return copyUnion().leak();
}

KRArrayRef _QBCopyKernelPackageExtensions(void) {
  // The fallback opens a context directly and does not go through the computeList hook.
  if (kr::Ref<KRArrayRef> answer = askDaemon()) return answer.leak();
  return _QBCreatePackageExtensionsArray(nullptr);
}

void Quaybell::Installation::installPackageExtensions() {
  Quaybell::PackageExtensions::installBodies();
}
