// The daemon's settings store: the read-write database, its listener and the
// entitlement rule of changes.
#include "settings/QBServerSettingsStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Kelvane/KRFileDescriptor.h"
#include "Kelvane/KRFileRead.h"
#include "Kelvane/KROwnedFolder.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRPropertyList.h"
#include "Ostrabase/RZPOSIXError.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "base/NotifyToken.h"
#include "base/QBServiceTable.h"
#include "settings/QBSettingsStoreRequests.h"
#include "settings/QBSettingsSupport.h"

// Keeps the elections database writable for the daemon and answers other processes about it over
// an anonymous listener. Three selectors are bound to member functions through a shared Link, and
// the listener starts only after its delegate is set. A peer's change passes the entitlement
// check, runs on the internal queue, posts the settings notification on success and is answered
// with an error or nil. A database file that has just been created gets its schema and, with the
// feature flag, the legacy annotations. The destructor clears the link first, so handlers that
// outlive the store refuse their calls.
RZ_REGISTER_CLASS(_QBServerSettingsStore, _QBInProcessSettingsStore);

namespace {

using namespace Quaybell;
namespace requests = Quaybell::SettingsStoreRequests;

const Log::Handle& log() { return *_QBExtensionsLog(); }

constexpr const char* kServiceName = "settings";
constexpr const char* kHookwellFolder = "com.orvane.hookwell";
// A legacy annotations file is small; anything larger is not one.
constexpr size_t kMaxAnnotationsSize = 16u << 20;

kr::Ref<const kr::Object> object(const RZError* error) { return kr::Ref<const kr::Object>(error); }

// Hands the listener's connections to the store while it lives.
class Acceptor final : public RZDWQListenerDelegate {
 public:
  explicit Acceptor(std::shared_ptr<_QBServerSettingsStore::Link> link) : link_(std::move(link)) {}
  bool shouldAcceptNewConnection(RZDWQListener& listener, RZDWQConnection& connection) override {
    // The destructor needs this lock exclusively, so the store can't end while a connection is
    // being accepted. Once it has ended, the pointer is null and the connection is turned down.
    std::shared_lock<std::shared_mutex> guard(link_->lock);
    return link_->store && link_->store->shouldAcceptNewConnection(listener, connection);
  }

 private:
  std::shared_ptr<_QBServerSettingsStore::Link> link_;
};

using Request = void (_QBServerSettingsStore::*)(RZDWQConnection&, Quaybell::ServiceArguments, RZDWQReply);

// A handler that reaches the store through its link; after the store has
// ended the call is refused and answered with an error.
RZDWQHandler handler(std::shared_ptr<_QBServerSettingsStore::Link> link, const char* selector, Request request,
                     size_t replyCount) {
  // The closure holds the link and not the store, so it may outlive the store. The selector is
  // kept as a bare pointer and must therefore be a string that lives as long as the process, as
  // the constants passed here do.
  return [link, selector, request, replyCount](RZDWQConnection& peer, Quaybell::ServiceArguments arguments, RZDWQReply reply) {
    // Held until the request returns, so the store's destructor waits for a running request.
    std::shared_lock<std::shared_mutex> guard(link->lock);
    if (!link->store) {
      RZDWQArguments refusal(replyCount);
      // The error goes last in the reply: a count of 2 gives (nil, error), a count of 1 gives
      // (error).
      refusal.back() = object(QB_SETTINGS_ERROR(kQBServerCommunicationError).get());
      return refuse(log(), kServiceName, peer, selector, "the store has ended", reply, std::move(refusal));
    }
    (link->store->*request)(peer, std::move(arguments), std::move(reply));
  };
}

// The contents are null when the file can't be read or holds no dictionary; the time may be set
// even then.
struct Annotations {
  kr::Ref<KRDictionaryRef> contents;
  double modificationTime = 0;
};

Annotations readAnnotations(const std::string& path) {
  Annotations found;
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from waiting on a FIFO that has no writer. The type check below uses the open descriptor, so
  // it concerns the same file that is read.
  kr::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return found;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return found;
  // Whole seconds only. It is set before the read, so a file that turns out too large or malformed
  // still reports its time, with null contents.
  found.modificationTime = double(st.st_mtim.tv_sec);
  std::vector<uint8_t> bytes;
  // A nonzero result means failure; the bound is 16 times 1048576, or 16777216 bytes.
  if (kr::readDescriptorBounded(fd.get(), kMaxAnnotationsSize, bytes)) return found;
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes.data(), KRIndex(bytes.size())));
  kr::Ref<KRPropertyListRef> list =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
  // A list that failed to parse is null, and asDictionary answers null for it as well. The result
  // takes its own reference because the list's ends with this function.
  if (KRDictionaryRef dictionary = settings::asDictionary(list.get()))
    found.contents = kr::Ref<KRDictionaryRef>(dictionary);
  return found;
}

}  // namespace

kr::Ref<_QBServerSettingsStore> _QBServerSettingsStore::init(std::string path, std::string annotationsPath) {
  kr::Ref<_QBServerSettingsStore> store =
      kr::Ref<_QBServerSettingsStore>::adopt(new _QBServerSettingsStore(std::move(path), std::move(annotationsPath)));
  // The delegate must be in place before the listener resumes, or an early connection would find
  // nothing to accept it.
  store->listener_->setDelegate(std::make_shared<Acceptor>(store->link_));
  store->listener_->resume();
  return store;
}

_QBServerSettingsStore::_QBServerSettingsStore(std::string path, std::string annotationsPath)
    : _QBInProcessSettingsStore(std::move(path)),
      annotationsPath_(annotationsPath.empty() ? defaultAnnotationsPath() : std::move(annotationsPath)),
      link_(std::make_shared<Link>()),
      listener_(RZDWQListener::anonymousListener()) {
  // Set without the lock: the listener has not been resumed yet, so no handler can be reading it.
  link_->store = this;
  interface_ = requests::makeProtocolInterface();
  // The last number is the count of reply arguments and must match the selector's reply in
  // makeProtocolInterface: number and error here, the error alone for the two changes below.
  interface_->setHandler(requests::kUserElection,
                         handler(link_, requests::kUserElection, &_QBServerSettingsStore::userElectionForExtensionKeyReply, 2));
  interface_->setHandler(requests::kSetUserElection, handler(link_, requests::kSetUserElection,
                                                             &_QBServerSettingsStore::setUserElectionForExtensionKeyReply, 1));
  interface_->setHandler(requests::kResetUserElections,
                         handler(link_, requests::kResetUserElections, &_QBServerSettingsStore::resetUserElectionsWithReply, 1));
}

_QBServerSettingsStore::~_QBServerSettingsStore() {
  {
    // Waits for requests in progress. The scope frees the lock before the connections are ended,
    // so a request that arrives in between is refused instead of blocking.
    std::unique_lock<std::shared_mutex> guard(link_->lock);
    link_->store = nullptr;
  }
  listener_->invalidate();
  for (const kr::Ref<RZDWQConnection>& peer : peers_.end()) peer->invalidate();
}

std::string _QBServerSettingsStore::defaultAnnotationsPath() {
  // Found once per process.
  static const std::string path = [] {
    // The effective user at the first call decides the path for the whole process; an empty result
    // is kept as well.
    const uid_t uid = ::geteuid();
    std::optional<std::string> folder = kr::places::runtimeDirectory(uid);
    if (folder) {
      *folder += std::string("/") + kHookwellFolder;
    } else {
      // The fallback look-up takes the folder name as an argument, so nothing is appended to its
      // result as it is for the runtime directory.
      folder = kr::places::privateFallbackDirectory(uid, kHookwellFolder);
    }
    if (!folder) {
      QB_LOG_ERROR(log(), "unable to locate user directory: errno %d", ENOENT);
      return std::string();
    }
    return *folder + "/Annotations";
  }();
  return path;
}

// ---- The database ---------------------------------------------------------------------

std::unique_ptr<ElectionDatabase> _QBServerSettingsStore::_internalQueue_loadDatabase() {
  struct stat st {};
  // Only ENOENT counts as missing; a dangling symbolic link or a permission error does not. The
  // flag steers the log and the folder's creation, while the schema depends on what the open
  // reports as created.
  const bool missing = ::lstat(path().c_str(), &st) != 0 && errno == ENOENT;
  if (missing) {
    QB_LOG_DEBUG(log(), "Initializing election database");
    // The preferences folder is made for the user alone when it is missing.
    const std::string folder = path().substr(0, path().rfind('/'));
    // For "/a/b/c.db" the folder is "/a/b"; for "/c.db" it is empty and skipped. The result is
    // ignored here, and the open below decides whether the database can be used.
    if (!folder.empty() && ::access(folder.c_str(), F_OK) != 0) (void)kr::openPrivateFolder(folder, true);
  }
  kr::Ref<KRStringRef> pathText = kr::makeString(path());
  QB_LOG_INFO(log(), "Loading readwrite settings database from: '%@', will initialize: %d", pathText, int(missing));
  bool created = false;
  std::unique_ptr<ElectionDatabase> database =
      ElectionDatabase::open(path(), ElectionDatabase::Mode::readWrite, &created, nullptr);
  if (database && created) _internalQueue_initializeDatabase(*database);
  return database;
}

void _QBServerSettingsStore::_internalQueue_initializeDatabase(ElectionDatabase& database) {
  // Without a schema there is nothing to import into, so a failure ends here; the loader still
  // returns the database.
  if (!database.initialize(nullptr)) return;
  if (__QBDefaultsGetSharedInstance()->rzExtensionUsesQBSettingsStore()) _internalQueue_loadHookwellDatabase(database);
}

void _QBServerSettingsStore::_internalQueue_loadHookwellDatabase(ElectionDatabase& database) {
  if (annotationsPath_.empty()) return;
  const std::string folder = annotationsPath_.substr(0, annotationsPath_.rfind('/'));
  // A failure is only logged, and the import goes on.
  if (kr::openPrivateFolder(folder, true).get() < 0) {
    kr::Ref<const RZError> error =
        makeRZError(RZPOSIXErrorDomain, RZPOSIXErrorFromLinuxErrno(errno), __PRETTY_FUNCTION__, __LINE__);
    QB_LOG_ERROR(log(), "Failed to create storage directory at [%{public}@] error: %{public}@", kr::makeString(folder),
                 error);
  }
  kr::Ref<KRStringRef> pathText = kr::makeString(annotationsPath_);
  QB_LOG_DEBUG(log(), "Annotations are stored at [%{public}@]", pathText);
  QB_LOG_DEBUG(log(), "Loading legacy user election database from: '%@'", pathText);
  Annotations annotations = readAnnotations(annotationsPath_);
  // Called even when no file was found, with null contents and a time of 0.
  database.importLegacyAnnotations(annotations.contents.get(), annotations.modificationTime);
}

// ---- Changes ---------------------------------------------------------------------------

bool _QBServerSettingsStore::setUserElection(uint8_t election, KRStringRef key, kr::Ref<const RZError>* error) {
  // Runs on the internal queue, as all use of the database here does, and waits for the result, so
  // the caller's error is filled in before this returns.
  return internalQueue().sync([&] {
    ElectionDatabase* db = database();
    if (!db) {
      if (error) *error = QB_SETTINGS_ERROR(kQBDataUnavailableErr, "the elections database cannot be opened");
      return false;
    }
    return db->setUserElection(election, key, error);
  });
}

// Posts no notification itself; resetUserElectionsWithReply does that for a peer's reset.
bool _QBServerSettingsStore::resetUserElectionsWithError(kr::Ref<const RZError>* error) {
  return internalQueue().sync([&] {
    ElectionDatabase* db = database();
    if (!db) {
      if (error) *error = QB_SETTINGS_ERROR(kQBDataUnavailableErr, "the elections database cannot be opened");
      return false;
    }
    return db->resetUserElections(error);
  });
}

void _QBServerSettingsStore::postSettingsChangeNotification() {
  kr::Ref<KRStringRef> name = settings::settingsUpdateNotificationName();
  QB_LOG_DEBUG(log(), "NotifyToken::Post(%{public}@)", name);
  notifyd::NotifyToken::Post(name.get());
}

// ---- Serving -------------------------------------------------------------------------------

kr::Ref<const QBSettingsStoreConfiguration> _QBServerSettingsStore::settingsStoreConfigurationForProcessWithAuditToken(
    const audit_token_t*) {
  // The token plays no part in the choice. Without an endpoint the answer is null, which
  // getSettingsStoreConfiguration turns into a refusal.
  kr::Ref<const RZDWQListenerEndpoint> endpoint = listener_->endpoint();
  return endpoint ? kr::Ref<const QBSettingsStoreConfiguration>(QBSettingsStoreConfiguration::initWithEndpoint(endpoint.get()))
                  : nullptr;
}

bool _QBServerSettingsStore::shouldAcceptNewConnection(RZDWQListener& listener, RZDWQConnection& connection) {
  if (&listener != listener_.get()) return false;
  connection.setExportedInterface(interface_.get());
  // The interface is set and the peer recorded before the connection resumes: its first request
  // then finds the handlers, and the destructor can end it.
  if (!peers_.add(connection)) return false;
  connection.resume();
  return true;
}

bool _QBServerSettingsStore::peerMayChangeElections(RZDWQConnection& peer, const char* request, RZDWQReply& reply) {
  // A connection the kernel names no process for never reaches the
  // entitlement check: an all-zero token must not pass by accident.
  const char* reason = nullptr;
  if (sys::isNullAuditToken(peer.auditToken()))
    reason = "the connection has no audit token";
  else if (!_QBCheckEntitlementForDWQConnection(peer.dwqConnection(),
                                                kr::constantString(requests::kExtensionManagementEntitlement)))
    reason = "the process lacks the extension-management entitlement";
  if (!reason) return true;
  // This answers the peer, so a caller that gets false must return without replying again. After
  // true, the reply is still the caller's to send.
  refuse(log(), kServiceName, peer, request, reason, reply, {object(QB_SETTINGS_ERROR(kQBPermissionErr).get())});
  return false;
}

void _QBServerSettingsStore::userElectionForExtensionKeyReply(RZDWQConnection&, Quaybell::ServiceArguments arguments,
                                                              RZDWQReply reply) {
  KRStringRef key = arguments.get<KRStringRef>(0);
  const uint8_t election = userElectionForExtensionKey(key);
  // The error is nil whatever the look-up gave.
  reply({settings::argument(settings::makeNumber(election).get()), nullptr});
}

void _QBServerSettingsStore::setUserElectionForExtensionKeyReply(RZDWQConnection& peer, Quaybell::ServiceArguments arguments,
                                                                 RZDWQReply reply) {
  if (!peerMayChangeElections(peer, requests::kSetUserElection, reply)) return;
  std::optional<int64_t> election = settings::integerValue(rz::handle<KRTypeRef>(arguments.object(0)));
  KRStringRef key = arguments.get<KRStringRef>(1);
  // Tests whether a number is present, not its value, so an election of 0 is accepted. A Boolean
  // counts as 0 or 1.
  if (!election || !key) {
    return refuse(log(), kServiceName, peer, requests::kSetUserElection, "no election or no key", reply,
                  {object(QB_SETTINGS_ERROR(kQBParamErr).get())});
  }
  kr::Ref<const RZError> error;
  // The cast keeps the low eight bits: 257 is stored as 1 and -1 as 255.
  const bool succeeded = setUserElection(static_cast<uint8_t>(*election), key, &error);
  // Posted before the reply, so the notification is already out when the client hears of success.
  if (succeeded) postSettingsChangeNotification();
  reply({succeeded ? nullptr : object(error.get())});
}

void _QBServerSettingsStore::resetUserElectionsWithReply(RZDWQConnection& peer, Quaybell::ServiceArguments, RZDWQReply reply) {
  if (!peerMayChangeElections(peer, requests::kResetUserElections, reply)) return;
  kr::Ref<const RZError> error;
  const bool succeeded = resetUserElectionsWithError(&error);
  // A failed reset posts nothing, and the peer gets the database's error.
  if (succeeded) postSettingsChangeNotification();
  reply({succeeded ? nullptr : object(error.get())});
}
