// The eligibility roles of the eligibility process tests
// (QBEligibilityDaemonTests.cpp), driven one command a line on standard input
// as DaemonProcessSupport.h describes.
//
//   eligibility-daemon  serves "mapdb" with the daemon's eligibility cache,
//       which answers from the answers file (QB_ELIGIBILITY_DIR), and says
//       "ready". With QBET_CONNECT_EVERY_PEER set it connects every peer, so
//       that the request itself decides about a peer that may not map the
//       database. Commands: post (posts the platform's change notification,
//       standing in for the platform: "posted"), quit.
//   eligibility-client  a client with a daemon. Commands: ask <domain>
//       (through the process's eligibility cache: "answer <n>" or "err <code>
//       <debug description>"), ask-later <domain> (the same on another
//       thread: "later <answer or err …> ms <elapsed>", said when it returns;
//       "started" at once), listen <name> (a listener that says "changed
//       <name>" at each change), quit.
//   eligibility-ask-system  asks the system instance's read service for the
//       answer of domain 122 once, says the outcome as above and exits.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "DaemonProcessSupport.h"
#include "Notify/Notify.h"
#include "Quaybell/base/QBDefaults.h"
#include "System/Eligibility.h"
#include "base/QBEligibility.h"
#include "database/QBDReadService.h"
#include "database/QBDReadServiceClient.h"
#include "database/QBMapDBDomain.h"

namespace {

using namespace Quaybell;
using dbprocess::say;

std::string outcome(const std::optional<uint64_t>& answer, const RZError* error) {
  if (answer) return "answer " + std::to_string(*answer);
  std::string text = "err " + std::to_string(error ? error->code() : 0);
  const kr::Object* debug = error ? error->userInfoValue(RZDebugDescriptionErrorKey) : nullptr;
  if (debug && KRGetTypeID(debug) == KRStringGetTypeID())
    text += " " + std::string(kr::utf8(static_cast<KRStringRef>(static_cast<const void*>(debug))));
  return text;
}

int runDaemon() {
  dbprocess::becomeDaemon(false);
  MapDB::ReadService::Source source = MapDB::ReadService::daemonSource();
  if (std::getenv("QBET_CONNECT_EVERY_PEER")) source.peerMayConnect = [](const RZDWQConnection&) { return true; };
  kr::Ref<KRStringRef> name = __QBDefaultsGetSharedInstance()->serviceNameForConnectionType(kQBConnectionTypeMapDB);
  std::shared_ptr<MapDB::ReadService> service = MapDB::ReadService::start(std::string(kr::utf8(name.get())), source);
  const dbprocess::Commands commands = [&](const std::string& command, std::istringstream&) {
    if (command == "post") {
      notify_post(sys::kEligibilityDomainChangeNotification);
      say("posted");
    }
  };
  return dbprocess::serveAsDaemon(commands, service);
}

int runClient() {
  std::vector<std::thread> background;
  std::vector<kr::Ref<const RZObject>> listeners;
  const dbprocess::Commands commands = [&](const std::string& command, std::istringstream& in) {
    if (command == "ask") {
      uint64_t domain = 0;
      in >> domain;
      kr::Ref<const RZError> error;
      const std::optional<uint64_t> answer = EligibilityCache::shared().cachedAnswerForDomain(domain, &error);
      say(outcome(answer, error.get()));
    } else if (command == "ask-later") {
      uint64_t domain = 0;
      in >> domain;
      background.emplace_back([domain] {
        const auto start = std::chrono::steady_clock::now();
        kr::Ref<const RZError> error;
        const std::optional<uint64_t> answer = EligibilityCache::shared().cachedAnswerForDomain(domain, &error);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        say("later " + outcome(answer, error.get()) + " ms " + std::to_string(elapsed.count()));
      });
      say("started");
    } else if (command == "listen") {
      std::string name;
      in >> name;
      listeners.push_back(EligibilityCache::shared().addEligibilityChangedListener([name] { say("changed " + name); }));
      say("listening");
    }
  };
  dbprocess::serveCommands(commands);
  for (std::thread& t : background) t.join();
  return 0;
}

int runAskSystem() {
  kr::Ref<const RZError> error;
  const std::optional<uint64_t> answer =
      MapDB::ReadClient::forDomain(_QBDServiceDomain::systemSessionDomain()).copyEligibilityAnswer(122, &error);
  say(outcome(answer, error.get()));
  return 0;
}

const bool gRoles = dbprocess::registerRoles({{"eligibility-daemon", &runDaemon},
                                              {"eligibility-client", &runClient},
                                              {"eligibility-ask-system", &runAskSystem}});

}  // namespace
