// The dissemination protocol's interfaces and their handlers.
#include "daemon/QBDDisseminationInterface.h"

#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBErrors.h"
#include "base/QBErrors.h"
#include "base/QBSecureCoding.h"
#include "Quaybell/base/QBServiceArguments.h"
#include "daemon/QBDContainerizedBundleInfo.h"
#include "daemon/QBDDisseminationClient.h"
#include "daemon/QBDDisseminationService.h"

namespace {

// Builds the two interfaces that join the service and its client daemons: each lists its
// selectors, the classes admitted for arguments and replies, and a handler that turns a message
// into a method call. The server side finds its target through the connection's exported object,
// while the client side uses the process-wide shared instance. Handlers check what arrives before
// passing it on and answer a bad request with an error. Both interfaces are built on first use and
// then shared by all connections.
kr::Ref<const kr::Object> asObject(const RZError* error) { return kr::Ref<const kr::Object>(error); }

kr::Ref<const RZError> badIdentifier(const char* request) {
  return Quaybell::makeRZErrorWithDebugDescription(RZOSStatusErrorDomain, kQBParamErr, request, __LINE__,
                                         "missing or invalid bundle identifier");
}

RZDWQInterface* makeServerInterface() {
  kr::Ref<RZDWQInterface> interface = RZDWQInterface::interfaceWithProtocol("_QBDDisseminationServerProtocol");
  interface->addSelector(kQBDisseminationCheckInSelector, {}, {{RZClass::dictionary(), RZError::staticClass()}});
  // The check-in takes no arguments, so index 0 with true names the first reply value, the
  // snapshot. Its dictionary needs the nested classes listed too, including the bundle info
  // objects it carries.
  interface->setClasses(rz::classSet({RZClass::array(), RZClass::data(), RZClass::date(), RZClass::dictionary(),
                                      RZClass::number(), RZClass::string(),
                                      _QBDContainerizedBundleInfo::staticClass()})
                            .get(),
                        kQBDisseminationCheckInSelector, 0, true);
  interface->setHandler(kQBDisseminationCheckInSelector, [](RZDWQConnection& connection, RZDWQArguments,
                                                            RZDWQReply reply) {
    kr::Ref<const kr::Object> exported = connection.exportedObject();
    // The exported object is the one the service made for this very connection, which ties a
    // check-in to its sender. Any other object is answered with a null snapshot and an error, so
    // the caller is not left waiting.
    const auto* client = rz::cast<_QBDDisseminationRemoteClient>(exported.get());
    if (!client) {
      reply({nullptr, asObject(badIdentifier("registerDisseminationSinkWithReply:").get())});
      return;
    }
    // The exported object is handed out as const, but checking in changes it: it marks the client
    // as ready for notices.
    const_cast<_QBDDisseminationRemoteClient*>(client)->registerDisseminationSinkWithReply(std::move(reply));
  });
  // Gives up ownership on purpose; the static pointer in the accessor keeps the interface for the
  // life of the process.
  return interface.leak();
}

RZDWQInterface* makeClientInterface() {
  kr::Ref<RZDWQInterface> interface = RZDWQInterface::interfaceWithProtocol("_QBDDisseminationClientProtocol");
  interface->addSelector(kQBDisseminationModifiedSelector, {RZClass::string()}, {{RZError::staticClass()}});
  interface->addSelector(kQBDisseminationMetadataSelector,
                         {RZClass::string(), RZClass::dictionary(), RZClass::dictionary()},
                         {{RZError::staticClass()}});
  interface->setClasses(ZRZGetPropertyListClasses(), kQBDisseminationMetadataSelector, 1, false);
  interface->setClasses(ZRZGetPropertyListClasses(), kQBDisseminationMetadataSelector, 2, false);
  interface->setHandler(kQBDisseminationModifiedSelector, [](RZDWQConnection&, RZDWQArguments arguments,
                                                             RZDWQReply reply) {
    KRStringRef identifier = Quaybell::argumentAt<KRStringRef>(arguments, 0);
    if (!Quaybell::Dissemination::isValidBundleIdentifier(identifier))
      return reply({asObject(badIdentifier(kQBDisseminationModifiedSelector).get())});
    _QBDDisseminationClientImplementation::sharedInstance()->bundleContainerizedBundleModifiedWithIdentifier(
        identifier, [&reply](const RZError* error) { reply({asObject(error)}); });
  });
  interface->setHandler(kQBDisseminationMetadataSelector, [](RZDWQConnection&, RZDWQArguments arguments,
                                                             RZDWQReply reply) {
    KRStringRef identifier = Quaybell::argumentAt<KRStringRef>(arguments, 0);
    if (!Quaybell::Dissemination::isValidBundleIdentifier(identifier))
      return reply({asObject(badIdentifier(kQBDisseminationMetadataSelector).get())});
    _QBDDisseminationClientImplementation::sharedInstance()->bundleMetadataUpdatedForIdentifier(
        identifier, Quaybell::argumentAt<KRDictionaryRef>(arguments, 1), Quaybell::argumentAt<KRDictionaryRef>(arguments, 2), [&reply](const RZError* error) { reply({asObject(error)}); });
  });
  return interface.leak();
}

}  // namespace

// The static local is initialized once even if several threads ask at the same time.
const RZDWQInterface* _QBDDisseminationServerInterface() {
  static const RZDWQInterface* const made = makeServerInterface();
  return made;
}

const RZDWQInterface* _QBDDisseminationClientInterface() {
  static const RZDWQInterface* const made = makeClientInterface();
  return made;
}
