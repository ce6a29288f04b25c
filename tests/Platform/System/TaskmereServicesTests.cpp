// The process-lifecycle framework as a caller finds it: its class objects
// and error domain by name, and a request over a context.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <sys/personality.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "SystemTestSupport.h"
#include "System/Taskmere.h"

namespace {

namespace fs = std::filesystem;
using systest::TempDir;

// A file that cannot be opened reads as an empty string, so a missing output shows up in the
// comparison of its first line.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void* framework() {
  // Loaded once, on the first call, and never closed, so class pointers taken from it stay valid
  // for the whole run. A failed load is kept as null too and is not tried again.
  static void* const handle = ::dlopen(QB_TASKMERE_FRAMEWORK, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

// The symbol is a variable that holds a pointer to the class object, hence the one dereference.
// Nothing checks T against the name, so the two must be kept matching at each call. A missing
// framework or symbol gives null.
template <class T>
const T* classNamed(const char* name) {
  void* symbol = framework() ? ::dlsym(framework(), name) : nullptr;
  return symbol ? *static_cast<const T* const*>(symbol) : nullptr;
}

// Callers must check framework() first: the looked-up classes are used here without a null check.
kr::Ref<WQFLaunchContext> shellContext(const std::string& script, int32_t flags) {
  const kr::Ref<WQFProcessIdentity> identity =
      classNamed<WQFProcessIdentityClass>("WQFProcessIdentity")
          ->identityForUnbundledHaldenApplicationJobLabel(KRSTR("application.com.example.Tool.-"));
  kr::Ref<WQFLaunchContext> context = classNamed<WQFLaunchContextClass>("WQFLaunchContext")->contextWithIdentity(identity.get());
  context->setExecutablePath(KRSTR("/bin/sh"));
  // The shell's own path is not among the arguments. After "-c" and the script, sh takes the next
  // word as $0, which is how "tool" comes to start the script's output.
  const void* arguments[] = {KRSTR("-c"), kr::makeString(script).leak(), KRSTR("tool")};
  context->setArguments(kr::adopt(KRArrayCreate(nullptr, arguments, 3, &kKRTypeArrayCallBacks)).get());
  // Balances the leak() above. The plain C array owns nothing, so the string has to live until the
  // context has been given the array.
  KRRelease(arguments[1]);
  const void* names[] = {KRSTR("PATH")};
  const void* values[] = {KRSTR("/usr/bin:/bin")};
  context->setEnvironment(kr::adopt(KRDictionaryCreate(nullptr, names, values, 1, &kKRTypeDictionaryKeyCallBacks,
                                                       &kKRTypeDictionaryValueCallBacks))
                              .get());
  context->setQbSpawnFlags(flags);
  return context;
}

TEST(TaskmereServices, ClassesAndTheErrorDomainAreFoundByName) {
  ASSERT_TRUE(framework()) << ::dlerror();
  EXPECT_TRUE(classNamed<WQFProcessIdentityClass>("WQFProcessIdentity"));
  EXPECT_TRUE(classNamed<WQFLaunchContextClass>("WQFLaunchContext"));
  EXPECT_TRUE(classNamed<WQFLaunchRequestClass>("WQFLaunchRequest"));
  EXPECT_TRUE(classNamed<WQFDomainAttributeClass>("WQFDomainAttribute"));
  // The symbol is the address of a string reference, not the string itself, so it is dereferenced
  // before its text is compared.
  auto* domain = static_cast<const KRStringRef*>(::dlsym(framework(), "WQFRequestErrorDomain"));
  ASSERT_TRUE(domain);
  EXPECT_EQ(kr::utf8(*domain), "WQFRequestErrorDomain");

  const kr::Ref<WQFDomainAttribute> role = classNamed<WQFDomainAttributeClass>("WQFDomainAttribute")
                                               ->attributeWithDomain(KRSTR("com.orvane.quaybelld"), KRSTR("LaunchRoleBackground"));
  ASSERT_TRUE(role);
  EXPECT_EQ(kr::utf8(role->name()), "LaunchRoleBackground");
  EXPECT_FALSE(classNamed<WQFProcessIdentityClass>("WQFProcessIdentity")->identityForUnbundledHaldenApplicationJobLabel(nullptr));
}

// A request runs what its context says, with the spawn flags' stop and
// address randomisation, and the framework reaps the process when it ends.
TEST(TaskmereServices, ARequestRunsTheContextAndItsProcessIsReaped) {
  ASSERT_TRUE(framework()) << ::dlerror();
  TempDir dir;
  const fs::path out = dir.path() / "out";
  // The first redirection creates the file and the second appends, which fixes the order read
  // below: the echoed words, then the personality.
  const kr::Ref<WQFLaunchContext> context =
      shellContext("echo \"$0 $PATH $(pwd)\" > " + out.string() + "; cat /proc/self/personality >> " + out.string(),
                   kWQFSpawnFlagStartStopped | kWQFSpawnFlagDisableAddressRandomization);
  const kr::Ref<WQFLaunchRequest> request =
      classNamed<WQFLaunchRequestClass>("WQFLaunchRequest")->initWithContext(context.get());
  kr::Ref<WQFProcessHandle> process;
  kr::Ref<WQFAssertion> assertion;
  kr::Ref<const RZError> error;
  ASSERT_TRUE(request->execute(&process, &assertion, &error));
  ASSERT_TRUE(process);
  EXPECT_FALSE(error);
  EXPECT_TRUE(assertion && assertion->isValid());
  const pid_t pid = process->pid();
  EXPECT_EQ(audit_token_to_pid(process->auditToken()), pid);
  // The process was started stopped, so it cannot have run to its end before these checks.
  EXPECT_TRUE(sys::isAuditTokenProcessAlive(process->auditToken()));
  // Only this signal lets the script run.
  ASSERT_EQ(::syscall(SYS_pidfd_send_signal, process->pidfd(), SIGCONT, nullptr, 0u), 0);
  // A pidfd turns readable when its process exits, so the file is complete before it is read.
  pollfd ended{process->pidfd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 10000), 1);
  std::istringstream lines(readFile(out));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "tool /usr/bin:/bin /");
  std::getline(lines, line);
  // The kernel prints the personality in hexadecimal: "00040000" parses to 0x40000, the
  // ADDR_NO_RANDOMIZE bit, and the test passes.
  EXPECT_NE(std::stoul(line, nullptr, 16) & ADDR_NO_RANDOMIZE, 0u);
  // No zombie is left: the framework's reaper waits for it.
  EXPECT_TRUE(qbtest::waitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

}  // namespace
