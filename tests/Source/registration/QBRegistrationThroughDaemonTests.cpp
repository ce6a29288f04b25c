// Registration through a daemon-role process (RegistrationRoles.cpp): a
// client's dispatch reaches the daemon's handler, which makes the
// registration data and registers it; another process hears the
// application-registered notification with its user info, and nothing for
// an unchanged re-registration; what a client may not ask is refused or
// decided again by the daemon.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Quaybell/base/QBErrors.h"
#include "Quaybell/registration/QBRegistrationInfo.h"
#include "Source/database/DaemonProcessSupport.h"

namespace {

using namespace std::chrono_literals;

class RegistrationThroughDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"Viewer.app", "Editor.app", "Other.app", "Installed.app", "Wrapper.app/Wrapped.app"})
      std::filesystem::create_directories(folders_.path() / "Applications" / name);
    daemon_ = dbprocess::startRole("registration-daemon");
    client_ = dbprocess::startRole("registration-client");
  }
  void TearDown() override {
    if (client_) client_->send("quit");
    if (daemon_) daemon_->send("quit");
  }
  std::string app(const char* name) const { return (folders_.path() / "Applications" / name).string(); }
  // The registration's reply line, after the daemon's "registering" line
  // (which is read into *registering when given).
  std::string reg(const std::string& arguments, std::string* registering = nullptr) {
    client_->send("register " + arguments);
    std::string reply = client_->waitFor("registered", 20s).value_or("(no reply)");
    if (registering) *registering = daemon_->waitFor("registering", 1s).value_or("(not registered)");
    return reply;
  }

  dbprocess::SharedFolders folders_;
  std::unique_ptr<dbprocess::Child> daemon_, client_;
};

TEST_F(RegistrationThroughDaemon, ANewRegistrationIsHeardElsewhereAndAnUnchangedOneIsNot) {
  std::unique_ptr<dbprocess::Child> listener = dbprocess::startRole("registration-client");
  ASSERT_EQ(listener->ask("listen"), "listening");

  std::string registering;
  const std::string first = reg(app("Viewer.app") + " 0", &registering);
  ASSERT_EQ(first.rfind("registered 0 ", 0), 0u) << first;
  EXPECT_NE(first, "registered 0 0");
  EXPECT_EQ(registering, "registering 0 0 org.sample.Viewer.app");
  EXPECT_EQ(listener->waitFor("heard", 5s).value_or("(nothing)"), "heard org.sample.Viewer.app");

  EXPECT_EQ(reg(app("Viewer.app") + " 0"), first) << "the same unit again";
  EXPECT_FALSE(listener->waitFor("heard", 500ms)) << "an unchanged re-registration posts nothing";

  const std::string second = reg(app("Editor.app") + " 0");
  EXPECT_EQ(second.rfind("registered 0 ", 0), 0u) << second;
  EXPECT_NE(second, first);
  EXPECT_EQ(listener->waitFor("heard", 5s).value_or("(nothing)"), "heard org.sample.Editor.app");
  listener->send("quit");
}

TEST_F(RegistrationThroughDaemon, WhatAClientMayNotAskIsRefusedOrDecidedAgain) {
  const std::string refused = "registered " + std::to_string(kQBUnitNotStoredErr) + " 0";
  const struct {
    const char* name;
    std::string arguments;
    const char* reply;        // the reply's start
    const char* registering;  // what the daemon registered, or null when refused
  } cases[] = {
      {"any bundle class", app("Other.app") + " 10000000", refused.c_str(), nullptr},
      {"installation data", app("Other.app") + " 0 7 install", refused.c_str(), nullptr},
      {"an installation", app("Other.app") + " 10", refused.c_str(), nullptr},
      {"trust decided by the client", app("Other.app") + " 6", "registered 0 ", "registering 2 0 org.sample.Other.app"},
      {"the install machinery's data", app("Installed.app") + " 0", "registered 0 ",
       "registering 0 1 org.sample.Installed.app"},
      // Registered in the client itself, whose bundle reading is not there.
      {"in-process bit over the daemon", app("Other.app") + " 1000000", "registered -4 0", nullptr},
      {"another version", app("Other.app") + " 0 6", "registered -10822 0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string registering;
    const std::string reply = reg(c.arguments, c.registering ? &registering : nullptr);
    EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << reply;
    if (c.registering) {
      EXPECT_EQ(registering, c.registering);
    }
  }
}

TEST_F(RegistrationThroughDaemon, ThePublicRegistrationAsksFindOrRegisterWithItsOptions) {
  for (const auto& [update, options] : {std::pair{1, "8000001"}, std::pair{0, "8000000"}}) {
    SCOPED_TRACE(update);
    daemon_->send("register-url " + app("Viewer.app") + " " + std::to_string(update));
    EXPECT_EQ(daemon_->readLine().value_or("(none)"), "find-or-register " + app("Viewer.app") + " " + options);
    EXPECT_EQ(daemon_->readLine().value_or("(none)"), "register-url 0");
  }
}

// A bundle inside a wrapper is registered as the wrapper, and the reply
// names the wrapped bundle's unit.
TEST_F(RegistrationThroughDaemon, AWrappedBundleIsRegisteredAsItsWrapper) {
  std::string registering;
  const std::string reply = reg(app("Wrapper.app/Wrapped.app") + " 0", &registering);
  EXPECT_EQ(registering, "registering 0 0 org.sample.Wrapper.app");
  ASSERT_EQ(reply.rfind("registered 0 ", 0), 0u) << reply;
  EXPECT_GT(std::stoul(reply.substr(13)), 1000u) << "the wrapped bundle's unit";
}

// A process's registration of itself is its own executable here (it lies in
// no bundle), registered with the trusted bit.
TEST_F(RegistrationThroughDaemon, AProcessRegistersItselfTrusted) {
  EXPECT_EQ(client_->ask("register-self"), "sent");
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  EXPECT_EQ(daemon_->waitFor("find-or-register", 5s).value_or("(none)"), "find-or-register " + self + " 8000002");
}

// The bundles of a folder are visited, not those of a sibling folder whose
// name begins with the folder's name.
TEST_F(RegistrationThroughDaemon, TheRelativeOperationsVisitTheBundlesInsideTheFolder) {
  const std::string apps = (folders_.path() / "Applications").string();
  const std::string sibling = apps + "More/Sibling.app";
  std::filesystem::create_directories(sibling);
  for (const std::string& path : {app("Viewer.app"), app("Editor.app"), sibling})
    EXPECT_EQ(daemon_->ask("add " + path).rfind("added ", 0), 0u);

  daemon_->send("update-below " + apps);
  std::vector<std::string> updated;
  for (int i = 0; i < 2; ++i) updated.push_back(daemon_->readLine().value_or("(none)"));
  EXPECT_EQ(updated, (std::vector<std::string>{"find-or-register " + app("Viewer.app") + " a000000",
                                                "find-or-register " + app("Editor.app") + " a000000"}));
  EXPECT_EQ(daemon_->readLine().value_or("(none)"), "below 1 2 3");

  EXPECT_EQ(daemon_->ask("unregister-below " + apps), "below 1 2 1");
  EXPECT_EQ(daemon_->ask("unregister-below " + apps), "below 1 0 1") << "nothing left inside";
}

TEST_F(RegistrationThroughDaemon, TheSeededStateChangesOnlyWhenItDiffers) {
  EXPECT_EQ(daemon_->ask("seeded 1"), "seeded 1 1");
  EXPECT_EQ(daemon_->ask("seeded 1"), "seeded 0 1");
  EXPECT_EQ(daemon_->ask("seeded 0"), "seeded 1 0");
  EXPECT_EQ(daemon_->ask("seeded 0"), "seeded 0 0");
}

}  // namespace
