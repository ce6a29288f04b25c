// Developer tools among the registered bundles.
#include "tables/QBDeveloperTools.h"

#include <string>
#include <utility>
#include <vector>

#include "Kelvane/KRString.h"
#include "Kelvane/KRURL.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDatabase.h"
#include "Quaybell/tables/QBBundleLookup.h"
#include "Quaybell/tables/QBBundleTable.h"
#include "VXStore/VXString.h"
#include "VXStore/VXStoreTable.h"
#include "base/QBQuellSel.h"
#include "database/QBContextErrors.h"
#include "database/QBDReadService.h"
#include "database/QBDReadServiceClient.h"
#include "database/QBDReadServiceInterface.h"
#include "database/QBDatabaseStore.h"
#include "filesystem/FSNode.h"
#include "tables/QBBodies.h"

namespace Quaybell::DeveloperTools {

namespace {

// Keeps the bundles' developer-tool flags in step with their identifiers, finds the counterpart of
// a bundle inside the selected developer directory, and carries that directory's URL from the
// daemon to its clients. One request name joins the two ends: the client side sends it over the
// read service's connection, and the reply function answers it from the selection library. Nothing
// here runs by itself: the install function at the end hands the flag step to database cleaning,
// the reply to the read service and the client call to the selection library.
const Log::Handle& log() { return *_QBDatabaseGetLog(); }

}  // namespace

kr::Ref<KRURLRef> copySelectedDeveloperDirectoryFromDaemon() {
  MapDB::ReadClient& client = MapDB::ReadClient::forDomain(nullptr);
  // This reference is held for the whole exchange, so that the very connection that failed can be
  // named when it is dropped below.
  kr::Ref<RZDWQConnection> connection = client.connection();
  if (!connection) return nullptr;
  kr::Ref<const RZError> error;
  kr::Ref<KRURLRef> answer;
  // Both handlers write to locals captured by reference; the proxy is the synchronous one, so
  // answer and error can be read as soon as call() is done.
  kr::Ref<RZDWQRemoteObjectProxy> proxy = connection->synchronousRemoteObjectProxyWithErrorHandler(
      [&](const RZError* e) { error = kr::Ref<const RZError>(e); }, MapDB::kReplyLimit);
  proxy->call(kGetSelectedDeveloperDirectoryURL, {}, [&](RZDWQArguments arguments) {
    const KRURLRef url = argumentAt<KRURLRef>(arguments, 0);
    if (!url) return;
    kr::Ref<KRStringRef> scheme = kr::adopt(KRURLCopyScheme(url));
    // The comparison is exact: a URL with the scheme "http", or with none, leaves answer empty and
    // sets no error, so the function then returns none without logging.
    if (scheme && kr::utf8(scheme.get()) == "file") answer = kr::Ref<KRURLRef>(url);
  });
  if (!answer && error) {
    QB_LOG_ERROR(log(), "Could not get the selected developer directory from the daemon: %@", error.get());
    // Only an invalid connection is given up; after other errors the client keeps it for later
    // requests.
    if (Database::errorIs(error.get(), RZMochrelErrorDomain, RZDWQConnectionInvalid)) client.dropConnection(connection.get());
  }
  return answer;
}

std::string pathOf(KRURLRef url) {
  // The conditional keeps a null URL away from the copy call, and adopt takes over the copied
  // string, so no release is needed here.
  kr::Ref<KRStringRef> path = url ? kr::adopt(KRURLCopyFileSystemPath(url, kKRURLPOSIXPathStyle)) : nullptr;
  return path ? std::string(kr::utf8(path.get())) : std::string();
}

void updateDeveloperToolFlags(_QBDatabase* db) {
  if (!db || !db->store()) return;
  VXStoreRef store = db->store();
  // Setting a flag writes to the table being enumerated, so the enumeration only notes unit and
  // identifier, and the writes wait for the second loop.
  std::vector<std::pair<QBBundleID, VXStringID>> bundles;
  _VXStoreEnumerateUnits(store, db->schema()->bundleTable, [&](VXStoreUnitID unit, const void* bytes, uint32_t length, bool*) {
    // A unit of another size does not hold this layout, and the cast below would misread it.
    if (length != sizeof(QBBundleData)) return;
    bundles.emplace_back(unit, static_cast<const QBBundleData*>(bytes)->base.exactIdentifier);
  });
  for (const auto& [unit, identifier] : bundles) {
    kr::Ref<KRStringRef> text = identifier ? kr::adopt(_VXStringCopyKRString(store, identifier)) : nullptr;
    if (!text) continue;
    // The data is fetched anew for each unit, because earlier rounds of this loop may have written
    // to the store since the enumeration.
    const QBBundleData* data = _QBBundleGet(db, unit);
    if (!data) continue;
    const bool isTool = _QBBundleIdentifierIsDeveloperTool(text.get());
    const QBBundleFlags flags = data->_bundleFlags;
    // Only the one bit changes: a tool without the flag gains it, a bundle that is no longer a
    // tool loses it, and the other flags pass through as they were.
    const QBBundleFlags wanted = isTool ? flags | kQBBundleFlagDeveloperTool : flags & ~kQBBundleFlagDeveloperTool;
    if (wanted == flags) continue;
    QB_LOG_DEBUG(log(), "Updating developer tools flag for %{private}@ (%llx)", text.get(),
                 static_cast<unsigned long long>(unit));
    (void)_QBBundleSetFlags(db, unit, wanted);
  }
}

}  // namespace Quaybell::DeveloperTools

using namespace Quaybell;

// Answers 0 when there is no database, no selected directory, no such bundle or no match. The
// given unit is not excluded from the candidates, so a bundle already inside the selected
// directory can be its own answer.
QBBundleID _QBGetEquivalentSelectedDeveloperTool(QBContext* context, QBBundleID unit) {
  _QBDatabase* db = context ? context->db.get() : nullptr;
  if (!db) return 0;
  // The directory comes first because finding it may involve a request to the daemon; the pointer
  // to the bundle's data is taken only afterwards.
  const std::string directory = DeveloperTools::pathOf(QuellSel::getSelectedDeveloperDirectoryURL().get());
  const QBBundleData* data = _QBBundleGet(db, unit);
  if (!data || directory.empty() || !data->identifier) return 0;
  QBBundleID found = 0;
  _QBDatabaseEnumeratingBindingMap(db, kQBBindingMapBundleID, data->identifier, [&](uint32_t candidate, bool* stop) {
    kr::Ref<FSNode> node;
    // A candidate whose node or path cannot be had is passed over, and the search goes on with the
    // next one.
    if (_QBBundleCopyNode(db, candidate, 0, false, &node) != 0 || !node) return;
    kr::Ref<KRStringRef> path = node->pathWithError(nullptr);
    if (!path) return;
    const std::string bundlePath(kr::utf8(path.get()));
    if (!QuellSel::developerDirectoryMatchesPath(directory.c_str(), bundlePath.c_str())) return;
    found = candidate;
    *stop = true;
  });
  return found;
}

namespace {

using namespace Classes;

// The daemon answers from its own library; the reply names no class but URLs.
void replySelectedDeveloperDirectory(MapDB::ReadService&, RZDWQConnection&, Quaybell::ServiceArguments, RZDWQReply reply) {
  kr::Ref<KRURLRef> selected = kr::adopt(_QBServer_GetSelectedDeveloperDirectoryURL());
  reply({selected});
}

// Cleaning rewrites the flags from the database below the tables; the read
// service serves the selected directory; clients ask it through the
// selection library's question to the daemon.
void installDeveloperTools() {
  // The current hooks are copied, changed in one entry and set again, so that entries set by
  // others survive.
  Database::CleaningHooks hooks = Database::cleaningHooks();
  hooks.updateDeveloperToolFlags = &DeveloperTools::updateDeveloperToolFlags;
  Database::setCleaningHooks(std::move(hooks));
  // The empty list says that the request takes no arguments, the second that the reply holds one
  // URL; the name must be the constant the client calls with.
  MapDB::readServiceTable().add({DeveloperTools::kGetSelectedDeveloperDirectoryURL, {}, {url},
                                 &replySelectedDeveloperDirectory});
  QuellSel::setDaemonDirectoryAsker(&DeveloperTools::copySelectedDeveloperDirectoryFromDaemon);
}

}  // namespace

void Quaybell::Installation::installDeveloperTools() {
  ::installDeveloperTools();
}
