// SandboxedChildren.h — two running signed children of a test trust store,
// "com.example.Boxed" (sandboxed) and "com.example.Free" (not), and their
// audit tokens: the callers that sandbox checks judge.
#pragma once

#include "Platform/Security/SigningTestSupport.h"
#include "Platform/System/SystemTestSupport.h"
#include "System/Sandbox.h"

#include <gtest/gtest.h>

#include <memory>

namespace systest {

struct SandboxedAndFreeChildren {
  // When construction returns, both tokens are ready for use. A child that cannot be found leaves
  // an all-zero token, because tokenOnceRunning reports no failure of its own.
  SandboxedAndFreeChildren() {
    const fs::path boxedExe = bundle("Boxed", true), freeExe = bundle("Free", false);
    boxed = std::make_unique<Child>(boxedExe, std::vector<std::string>{"sleep", "30"});
    free = std::make_unique<Child>(freeExe, std::vector<std::string>{"sleep", "30"});
    boxedToken = tokenOnceRunning(*boxed, boxedExe);
    freeToken = tokenOnceRunning(*free, freeExe);
  }

  // The free bundle is signed with an unrelated entitlement, so having entitlements at all is not
  // what separates the two.
  fs::path bundle(const std::string& name, bool sandboxed) {
    fs::path b = signtest::makeBundle(store.dir.path(), name, "com.example." + name, "/bin/sleep");
    kr::Ref<KRDictionaryRef> ents = sandboxed
                                        ? signtest::entitlements({{sys::kAppSandboxEntitlement, kKRBooleanTrue}})
                                        : signtest::entitlements({{"com.example.other", kKRBooleanTrue}});
    EXPECT_EQ(signtest::sign(b, store.trusted.privateKeyPEM, "ABCDE12345", ents), 0);
    return signtest::bundleExecutable(b);
  }

  // Declared before the children and so destroyed after them: both processes are killed before the
  // store that holds their executables goes.
  signtest::TestTrustStore store;
  std::unique_ptr<Child> boxed, free;
  audit_token_t boxedToken{}, freeToken{};
};

}  // namespace systest
