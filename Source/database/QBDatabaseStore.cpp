// The store file: the empty schema, opening with its status word, the
// daemon's fallback, validation, cleaning and resetting.
#include "database/QBDatabaseStore.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <string>

#include "Dispatch/Locks.h"
#include "Dispatch/Once.h"
#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZURLResourceKeys.h"
#include "Quaybell/base/KRDictionaryBuilders.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "VXStore/VXString.h"
#include "base/QBDefaults.h"
#include "database/QBDBExecutionContext.h"
#include "database/QBDatabase.h"
#include "database/QBDatabaseStoreNode.h"
#include "base/QBHookSlot.h"

namespace Quaybell::Database {

namespace {

constexpr uint32_t kRegisterTypesBundleOptions = 0x11000000;
constexpr uint32_t kRegisterRequiredBundleOptions = 0x1000020;
constexpr uint32_t kRegisterUnseededOption = 0x1;

struct RequiredBundle {
  bool skipForRoot;  // not registered when the proxy user is root
  const char* path;
};
// The bundles every database of this platform registers when it is cleaned.
// The platform ships no applications of its own yet, so the list is empty;
// entries are { skipForRoot, absolute path }.
constexpr std::span<const RequiredBundle> kRequiredBundles{};
// The restricted build environment registers only the development
// environment's application, which this platform does not have.
constexpr std::span<const RequiredBundle> kRestrictedEnvironmentBundles{};

// constinit has the slot initialised before any dynamic initialiser runs, so hooks installed from
// another file's static constructor are not overwritten by a later construction.
constinit HookSlot<CleaningHooks> gHooks;

const Log::Handle& log() { return *_QBDatabaseGetLog(); }

// Serves _QBCreateEmptyStore alone, whose name it reports; the info dictionary's single entry
// tells which table or binding class failed.
kr::Ref<const RZError> errorWithInfo(OSStatus status, const char* key, const char* value) {
  kr::Ref<KRDictionaryRef> info = kr::adopt(
      KRDictionaryCreateWithItems(kr::makeString(key).get(), kr::makeString(value).get(), nullptr, nullptr));
  return Quaybell::makeRZError(RZOSStatusErrorDomain, status, "_QBCreateEmptyStore", __LINE__, info.get());
}

// A failure that left its status at 0 is reported as kQBUnknownError, so the caller still gets an
// error rather than a success code.
kr::Ref<const RZError> errorWithStatus(OSStatus status) {
  kr::Ref<const RZError> error;
  _QBGetRZErrorFromOSStatus(status ? status : kQBUnknownError, &error);
  return error;
}

// Compares the domain as well as the code, since the same number in another domain means something
// else. A null error matches nothing.
bool isOSStatusError(const RZError* error, OSStatus code) {
  return error && KREqual(error->domain(), RZOSStatusErrorDomain) && error->code() == code;
}

// What the open status word says about a failure to read the store file.
QB_NODISCARD QBDatabaseOpenStatus statusForReadFailure(const RZError* error) {
  // A missing file is recognised after conversion to an OSStatus, so the error may come from
  // another domain; the cases below need the OSStatus domain itself.
  if (_QBGetOSStatusFromRZError(error) == kQBFileNotFoundErr) return kQBOpenStatusFileMissing;
  if (isOSStatusError(error, kQBStoreBadFormatErr) || isOSStatusError(error, kQBStoreWrongVersionErr)) return kQBOpenStatusRefusedFormat;
  if (isOSStatusError(error, kQBStoreCannotAllocateErr)) return kQBOpenStatusCannotAllocate;
  return kQBOpenStatusOtherFailure;
}

// The restricted build environment: HVDontUseServer set to a non-zero number.
bool inRestrictedEnvironment() {
  return !Quaybell::defaults::hasServerFromEnvironment(nullptr, kr::environment::value("HVDontUseServer"));
}

// A failed registration is logged and not returned, so one bad bundle does not stop the rest of
// the cleaning.
void registerPath(_QBDatabase* db, const CleaningHooks& hooks, const char* path, uint32_t options) {
  if (!hooks.registerBundlePath) return;
  if (OSStatus status = hooks.registerBundlePath(db, kr::makeString(path).get(), options))
    QB_LOG_ERROR(log(), "Error registering path %{private}s: %i", path, static_cast<int>(status));
}

// Compares the version text in the database's header with the current one. The header is a local
// copy, so a change counts only once _QBDatabaseSetHeader has written it back; the save is armed
// after that. The new version is recorded before the flags are updated.
void updateDeveloperToolVersion(_QBDatabase* db, const CleaningHooks& hooks) {
  QBDBHeader header = _QBDatabaseGetHeader(db);
  const std::string stored(DBHeader::fieldText(header.quellselVersion, sizeof header.quellselVersion));
  kr::Ref<KRStringRef> currentText = QBDBHeader::GetCurrentQuellselVersion();
  const std::string current(kr::utf8(currentText.get()));
  if (stored != current) {
    QB_LOG_DEFAULT(log(), "Updating forgebench-select version from %{public}s to %{public}s.", stored.c_str(),
                   current.c_str());
    DBHeader::setFieldText(header.quellselVersion, sizeof header.quellselVersion, current);
    _QBDatabaseSetHeader(db, &header);
    if (hooks.armSave) hooks.armSave();
  }
  // An empty stored text means no version was recorded yet: going from "" to "B" stores B and arms
  // a save but leaves the flags alone, while going from "A" to "B" also updates the flags of the
  // bundles.
  if (stored == current || stored.empty()) {
    QB_LOG_DEBUG(log(), "Don't need to update developer tool flags.");
    return;
  }
  QB_LOG_DEFAULT(log(), "Updating developer tool flags for all bundles.");
  if (hooks.updateDeveloperToolFlags) hooks.updateDeveloperToolFlags(db);
}

}  // namespace

void setCleaningHooks(CleaningHooks hooks) { gHooks.set(std::move(hooks)); }

CleaningHooks cleaningHooks() { return gHooks.get(); }

QBSessionKey selfSessionKey() {
  if (__QBDefaultsGetSharedInstance()->isLightweightSystemServer()) return kSystemSessionKey;
  return QBSessionKey{static_cast<uint32_t>(geteuid()), false};
}

_QBDatabase* createFromPersistentStoreIgnoringRecoveryFile(FSNode* node, QBSessionKey key, uint32_t options,
                                                          bool forceEmpty, QBDatabaseOpenStatus* outStatus,
                                                          kr::Ref<const RZError>* outError) {
  QBDatabaseOpenStatus status = 0;
  kr::Ref<const RZError> error;
  kr::Ref<VXStoreRef> store;
  auto finish = [&](_QBDatabase* db) {
    if (outStatus) *outStatus = status;
    if (!db && outError) *outError = error;
    return db;
  };
  if (!forceEmpty) {
    store = kr::adopt(_QBCreateStoreWithFileContents(node, &error));
    if (!store) {
      QB_LOG_WITH_LEVEL(log(), storeReadFailureLevel(_QBGetOSStatusFromRZError(error.get())),
                        "_QBCreateStoreWithFileContents Failed with error %{public}@", error.get());
      status = statusForReadFailure(error.get());
      // Neither is ever used or saved over: each stays aside for inspection
      // while a new store takes the path.
      if (isOSStatusError(error.get(), kQBStoreValidationErr))
        moveStoreFileAside(node, "damaged database store");
      else if (const char* kind = nonRegularEntryKind(node))
        moveStoreFileAside(node, std::string(kind) + " found instead of the database store at");
      return finish(nullptr);
    }
  } else {
    if (!(options & kQBOpenOptionAllowEmpty)) {
      QB_LOG_ERROR(log(), "asked to create an empty store but options disallow it");
      status = kQBOpenStatusEmptyFailed;
      error = errorWithStatus(kQBParamErr);
      return finish(nullptr);
    }
    store = kr::adopt(_QBCreateEmptyStore(&error));
    if (!store) {
      QB_LOG_ERROR(log(), "_QBCreateEmptyStore failed with error %{public}@", error.get());
      status = kQBOpenStatusEmptyFailed;
      return finish(nullptr);
    }
    status = kQBOpenStatusMadeEmpty;
  }
  kr::Ref<_QBDatabase> db = kr::adopt(_QBDatabaseCreate(node, key, store.get(), &error));
  if (!db) {
    QB_LOG_ERROR(log(), "_QBDatabaseCreate failed with error %{public}@", error.get());
    status |= kQBOpenStatusNoDatabase;
    return finish(nullptr);
  }
  if (options & kQBOpenOptionClean) {
    QB_LOG_INFO(log(), "Cleaning new database object %{public}@", db.get());
    _QBDatabaseClean(&db);
  }
  return finish(db.leak());
}

_QBDatabase* createFromPersistentStore(FSNode* node, QBSessionKey key, uint32_t options,
                                       QBDatabaseOpenStatus* outStatus, kr::Ref<const RZError>* outError) {
  QBDatabaseOpenStatus status = 0;
  kr::Ref<const RZError> error;
  // The daemon is the store file's only writer, and no save of its own runs
  // while it opens the store.
  removeLeftoverStoreCopies(node);
  _QBDatabase* db = createFromPersistentStoreIgnoringRecoveryFile(node, key, options, false, &status, &error);
  if (!db) {
    QB_LOG_WITH_LEVEL(log(), storeReadFailureLevel(_QBGetOSStatusFromRZError(error.get())),
                      "_QBDatabaseCreateFromPersistentStoreIgnoringRecoveryFile failed with error %{public}@",
                      error.get());
    if (options & kQBOpenOptionAllowEmpty) {
      QBDatabaseOpenStatus emptyStatus = 0;
      error.reset();
      db = createFromPersistentStoreIgnoringRecoveryFile(node, key, options, true, &emptyStatus, &error);
      status |= emptyStatus;
      if (!db)
        QB_LOG_ERROR(log(),
                     "_QBDatabaseCreateFromPersistentStoreIgnoringRecoveryFile failed (forcing empty) with error "
                     "%{public}@",
                     error.get());
    }
  }
  if (db) {
    if (outStatus) *outStatus = status;
  } else if (outError) {
    *outError = error;
  }
  return db;
}

// A process that has a server only passes the request on and answers false, since it installs
// nothing itself. Otherwise the old database stays installed until both the new store and its
// database exist, so a failure in creating either changes nothing.
bool resetServer(FSNode* node, QBSessionKey key) {
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  const CleaningHooks hooks = cleaningHooks();
  if (defaults->hasServer()) {
    if (hooks.resetServerThroughDaemon) hooks.resetServerThroughDaemon();
    return false;
  }
  kr::Ref<const RZError> error;
  kr::Ref<VXStoreRef> store = kr::adopt(_QBCreateEmptyStore(&error));
  if (!store) {
    QB_LOG_ERROR(log(), "Error creating store while resetting server: %{public}@", error.get());
    return false;
  }
  kr::Ref<_QBDatabase> db = kr::adopt(_QBDatabaseCreate(node, key, store.get(), &error));
  if (!db) {
    QB_LOG_ERROR(log(), "Error creating DB while resetting server: %{public}@", error.get());
    return false;
  }
  // The new database is installed before it is cleaned, so the cleaning hooks already run with it
  // in place.
  if (defaults->isServer()) {
    _QBServer_DatabaseExecutionContext()->setServerDatabase(db.get());
  } else if (LocalDatabaseSource source = localDatabaseSource(); source.setLocalDatabase) {
    source.setLocalDatabase(db.get());
  }
  _QBDatabaseClean(&db);
  // Committed last, so that what is committed includes everything cleaning registered.
  if (defaults->isServer() && hooks.commitDatabase) hooks.commitDatabase(db.get());
  return true;
}

}  // namespace Quaybell::Database

using namespace Quaybell::Database;

KRDictionaryRef _QBDatabaseCopyFileResourceProperties(void) {
  // Only the low 16 bits of the mode are kept, in an int32_t because KRNumberCreate reads four
  // bytes for kKRNumberSInt32Type. A mode of 0644 becomes the number 420.
  const int32_t mode = __QBDefaultsGetSharedInstance()->databaseStoreFileMode() & 0xFFFF;
  kr::Ref<KRNumberRef> number = kr::adopt(KRNumberCreate(nullptr, kKRNumberSInt32Type, &mode));
  return KRDictionaryCreateWithItems(RZURLFileSecurityKey, number.get(), nullptr, nullptr);
}

// Builds the schema step by step. Each failure returns through fail, and the Ref then releases the
// half-built store, so a caller gets either the complete schema, which it owns, or null.
VXStoreRef _QBCreateEmptyStore(kr::Ref<const RZError>* outError) {
  using namespace Quaybell::Schema;
  OSStatus status = 0;
  auto fail = [&](kr::Ref<const RZError> error) -> VXStoreRef {
    if (outError) *outError = error;
    return nullptr;
  };
  kr::Ref<VXStoreRef> store = kr::adopt(VXStoreCreateMutable(&status));
  if (!store) return fail(errorWithStatus(status));
  VXStoreTableID header = _VXStoreAddTable(store.get(), kHeaderTableName, kQBDBHeaderSize, &status);
  if (!header) return fail(errorWithStatus(status));
  QBDBHeader record;
  // The whole record is written byte for byte, padding included. Clearing it first keeps leftover
  // stack bytes out of the store; reset then sets the fields.
  std::memset(&record, 0, sizeof record);
  record.reset();
  if ((status = _VXStoreWriteToHeader(store.get(), header, 0, sizeof record, &record))) return fail(errorWithStatus(status));
  for (const TableInfo& row : kQBTableInfo)
    if (!_VXStoreAddTable(store.get(), row.name, 0, &status)) return fail(errorWithStatus(status));
  if ((status = VXBindableKeyMapAddTable(store.get(), kBindableKeyMapName))) return fail(errorWithStatus(status));
  for (const BindingInfo& row : kQBBindingInfo)
    if ((status = VXStringBindingStoreAddTable(store.get(), row.tableName)))
      return fail(errorWithInfo(status, "Table", row.tableName));
  // A second pass over the same rows, run once all the binding tables exist, puts each tag class
  // string into the store. Rows without a tag class are skipped. The call gives no status, so a
  // failure is reported as kQBSchemaErrMismatch.
  for (const BindingInfo& row : kQBBindingInfo)
    if (row.tagClass &&
        !_VXGetConstStringForCharacters(store.get(), row.tagClass, static_cast<uint32_t>(std::strlen(row.tagClass))))
      return fail(errorWithInfo(kQBSchemaErrMismatch, "BindingClass", row.tagClass));
  return store.leak();
}

_QBDatabase* _QBDatabaseCreateFromPersistentStoreIgnoringRecoveryFile(uint32_t options, Boolean forceEmpty,
                                                                       QBDatabaseOpenStatus* outStatus,
                                                                       kr::Ref<const RZError>* outError) {
  return createFromPersistentStoreIgnoringRecoveryFile(_QBGetStoreNode(), selfSessionKey(), options, forceEmpty,
                                                       outStatus, outError);
}

_QBDatabase* _QBDatabaseCreateFromPersistentStore(uint32_t options, QBDatabaseOpenStatus* outStatus,
                                                  kr::Ref<const RZError>* outError) {
  return createFromPersistentStore(_QBGetStoreNode(), selfSessionKey(), options, outStatus, outError);
}

// Uses a null node, so the database is not tied to a store file, and the effective user's key
// without the system session.
_QBDatabase* _QBDatabaseCreateCleanForTesting(kr::Ref<const RZError>* outError) {
  kr::Ref<VXStoreRef> store = kr::adopt(_QBCreateEmptyStore(outError));
  if (!store) return nullptr;
  kr::Ref<_QBDatabase> db = kr::adopt(
      _QBDatabaseCreate(nullptr, QBSessionKey{static_cast<uint32_t>(geteuid()), false}, store.get(), outError));
  if (!db) return nullptr;
  // Set before cleaning so that the flag already holds while the hooks run, and once more
  // afterwards on the database the reference then holds.
  db->setForcedForVettriging(true);
  _QBDatabaseClean(&db);
  if (db) db->setForcedForVettriging(true);
  return db.leak();
}

// The steps work on db in place, and a failing one does not end the cleaning. A null pointer or an
// empty reference is ignored.
void _QBDatabaseClean(kr::Ref<_QBDatabase>* ioDb) {
  if (!ioDb || !*ioDb) return;
  _QBDatabase* db = ioDb->get();
  _QBDefaults* defaults = __QBDefaultsGetSharedInstance();
  const CleaningHooks hooks = cleaningHooks();

  if (hooks.resetContainerStates) hooks.resetContainerStates(db);

  QB_LOG_DEFAULT(log(), "Registering Pellmark bundle");
  // Read once, before the last line may mark the database as seeded. An unseeded database
  // registers the types bundle with 0x11000001, a seeded one with 0x11000000.
  const uint32_t unseeded = db->isSeeded() ? 0 : kRegisterUnseededOption;
  if (hooks.registerBundlePath)
    if (OSStatus status = hooks.registerBundlePath(db, kr::makeString(kBuiltInTypesBundlePath).get(),
                                                   kRegisterTypesBundleOptions | unseeded))
      QB_LOG_ERROR(log(), "Error %ld registering path %{public}s", static_cast<long>(status), kBuiltInTypesBundlePath);

  const bool restricted = inRestrictedEnvironment();
  // The restricted environment skips the extension points and takes the other bundle list below;
  // the remaining steps run in both cases.
  if (!restricted) {
    QB_LOG_DEFAULT(log(), "Registering extension points");
    if (hooks.registerFrameworkExtensionPoints) hooks.registerFrameworkExtensionPoints(db);
    QB_LOG_DEFAULT(log(), "Done reregistering extension points");
  }

  const bool isRoot = defaults->proxyUIDForCurrentEffectiveUID() == 0;
  if (restricted) QB_LOG_DEFAULT(log(), "Registering required QFB environment content only");
  QB_LOG_DEFAULT(log(), "Registering required bundles");
  // Both lists are empty at present, so the body does not run. An entry with skipForRoot set would
  // be left out when the proxy user is 0 and registered for other users.
  for (const RequiredBundle& bundle : restricted ? kRestrictedEnvironmentBundles : kRequiredBundles)
    if (!(bundle.skipForRoot && isRoot))
      registerPath(db, hooks, bundle.path, kRegisterRequiredBundleOptions | unseeded);

  QB_LOG_DEFAULT(log(), "Loading handler preferences");
  // Cleared first, so that the flag ends up set only if this load found preferences. Without the
  // hook, or with nothing stored, a flag left from an earlier cleaning does not survive.
  _QBDatabaseSetHeaderFlag(db, kQBDBHeaderFlagHandlerPrefsLoaded, false);
  if (hooks.loadHandlerPreferences && hooks.loadHandlerPreferences(db))
    _QBDatabaseSetHeaderFlag(db, kQBDBHeaderFlagHandlerPrefsLoaded, true);

  QB_LOG_DEFAULT(log(), "Registering canonical names");
  if (hooks.registerCanonicalNames) hooks.registerCanonicalNames(db);

  updateDeveloperToolVersion(db, hooks);

  if (defaults->isServer() && hooks.removeOldContainers) hooks.removeOldContainers(db);
  // Only a process that neither is nor has a server marks its database here. It comes last, so the
  // registrations above still carried the unseeded option, and a later cleaning of the same
  // database omits it.
  if (!defaults->isServer() && !defaults->hasServer()) db->setSeeded(true);
}

void _QBResetServer(void) {
  const bool server = __QBDefaultsGetSharedInstance()->isServer();
  resetServer(_QBGetStoreNode(),
              server ? selfSessionKey() : QBSessionKey{static_cast<uint32_t>(geteuid()), false});
}
