// The daemon's read-service request through which an application asks
// whether it is the default of a category: the calling process's own
// application record decides who asks, and the rate-limited backend
// answers.
#include <unistd.h>

#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "base/QBErrors.h"
#include "binding/QBDefaultApplicationQueryBackend.h"
#include "binding/QBDefaultApplicationQueryRequests.h"
#include "database/QBDReadService.h"
#include "binding/QBBodies.h"

namespace {

using kr::Ref;

const Log::Handle& log() { return *_QBDefaultLog(); }

// Both refusals below carry kQBParamErr, so the description is what tells them apart.
Ref<const RZError> failure(OSStatus status, std::string_view description) {
  return Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, status,
                                                   "getCurrentApplicationDefaultInfoForCategory", __LINE__, description);
}

void getCurrentApplicationDefaultInfoForCategory(Quaybell::MapDB::ReadService& service, RZDWQConnection& peer,
                                                 Quaybell::ServiceArguments arguments, RZDWQReply reply) {
  // A request without a readable number becomes category 0, the invalid category, and is turned
  // away by the table check below.
  const uint64_t category = arguments.get<uint64_t>(0).value_or(0);
  const audit_token_t token = peer.auditToken();
  Ref<const RZError> error;
  // Who asks comes from the connection's audit token and never from an argument, so a process can
  // only ask about itself.
  Ref<QBBundleRecord> record = QBBundleRecord::bundleRecordForAuditToken(token, &error);
  QB_LOG_DEFAULT(log(), "pid %ld getting app default info for category %lu", long(peer.processIdentifier()),
                 static_cast<unsigned long>(category));
  // Without a record the reply carries the lookup's own error and no result, and the rate-limit
  // state is not touched.
  if (!record) {
    reply({nullptr, Ref<const kr::Object>(error.get())});
    return;
  }
  // The cast gives a borrowed pointer, so record must stay alive until the reply is made. A null
  // pointer means that the record is of another kind than an application.
  const auto* application = rz::cast<QBApplicationRecord>(record.get());
  using Quaybell::DefaultAppQuery::kGetCurrentApplicationDefaultInfoForCategory;
  if (!application)
    return service.refuse(peer, kGetCurrentApplicationDefaultInfoForCategory, "the process is not an application", reply,
                          failure(kQBParamErr, "process is not an app"));
  // Only a category the application declares (its default-apps claim), and
  // only the two of the table: anything else could never be the default.
  if ((category != kQBDefaultAppCategoryWebBrowser && category != kQBDefaultAppCategoryMailClient) ||
      !(application->supportedDefaultAppCategories() & QBDefaultAppCategoryMaskForCategory(category)))
    return service.refuse(peer, kGetCurrentApplicationDefaultInfoForCategory,
                          "the application declares no such category", reply,
                          failure(kQBParamErr, "App not a candidate for this category, so will never be the default"));
  // A backend is made for each request and keeps nothing between requests; the query windows
  // outlast it because the datastore works on the process-wide state manager.
  QBDefaultApplicationQueryBackend backend(std::make_shared<QBDefaultApplicationQueryServerDatastore>(),
                                           std::make_shared<QBDefaultApplicationQueryDatabaseDefaultAppEvaluator>(),
                                           Quaybell::DefaultAppQuery::clock());
  // This is kept apart from error, which belongs to the record lookup.
  Ref<const RZError> refused;
  Ref<const QBDefaultApplicationQueryResult> result = backend.refreshQueryResultForApplication(
      QBDefaultApplicationQueryApplication::of(*application), QBDefaultAppCategory(category), &refused);
  // With a result, the second slot holds whatever the record lookup left in error; without one, it
  // holds the backend's reason, such as -50 for an application that has no bundle identifier.
  reply({Ref<const kr::Object>(result.get()), Ref<const kr::Object>(result ? error.get() : refused.get())});
}


void installBodies() {
  // The entry lists the one argument class, a number, and then the classes a reply may hold, the
  // result or an error. A change to what the handler reads or replies must be made here too.
  Quaybell::MapDB::readServiceTable().add({Quaybell::DefaultAppQuery::kGetCurrentApplicationDefaultInfoForCategory,
                                           {Quaybell::Classes::number},
                                           {&QBDefaultApplicationQueryResult::staticClass, Quaybell::Classes::error},
                                           &getCurrentApplicationDefaultInfoForCategory});
}

}  // namespace

void Quaybell::Installation::installDefaultApplicationQueryRequests() {
  ::installBodies();
}
