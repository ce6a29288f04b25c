// The daemon's service interfaces on arbitrary invocations: every selector of
// the read, blocking-fetch, modify, open and trusted-signature tables decodes its arguments with its
// own class sets only, and what decodes reaches a recording handler whose
// every argument is null or of a class its set admits.
//
// Input: byte 0 picks the table, byte 1 the selector (each modulo their
// counts); the rest is the invocation's argument archive, as a call carries
// it (keys "0", "1", …).
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZKeyedUnarchiver.h"
#include "OstrabaseIPC/RZDWQInterface.h"
#include "daemon/QBDOpenService.h"
#include "database/QBDReadServiceInterface.h"
#include "registration/QBRegistrationRequests.h"
#include "tables/QBDModifyServiceInterface.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Table {
  kr::Ref<RZDWQInterface> interface;
  std::vector<std::string> selectors;
};

std::array<Table, 5>& tables() {
  static std::array<Table, 5> all = [] {
    using namespace Quaybell;
    return std::array<Table, 5>{
        Table{MapDB::makeReadServiceInterface(), MapDB::readServiceTable().selectors()},
        Table{MapDB::makeBlockingFetchInterface(), MapDB::blockingFetchTable().selectors()},
        Table{ModifyDB::makeModifyServiceInterface(), ModifyDB::modifyServiceTable().selectors()},
        Table{Daemon::makeOpenServiceInterface(), Daemon::openServiceTable().selectors()},
        Table{Registration::makeTrustedSignatureServiceInterface(), Registration::trustedSignatureTable().selectors()},
    };
  }();
  return all;
}

const std::array<KRStringRef, 16>& argumentKeys() {
  static const std::array<KRStringRef, 16> keys = [] {
    std::array<KRStringRef, 16> made{};
    for (size_t i = 0; i < made.size(); ++i) made[i] = kr::makeString(std::to_string(i)).leak();
    return made;
  }();
  return keys;
}

// The recording handler: what arrives is inside its sets.
void record(const RZDWQInterface::Method& method, const RZDWQArguments& arguments) {
  if (arguments.size() != method.arguments.size()) std::abort();
  for (size_t i = 0; i < arguments.size(); ++i)
    if (arguments[i] && !rz::isKindOfClasses(arguments[i].get(), method.arguments[i].get())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Table& table = tables()[data[0] % tables().size()];
  if (table.selectors.empty()) return 0;
  const std::string& selector = table.selectors[data[1] % table.selectors.size()];
  const RZDWQInterface::Method* method = table.interface->method(selector);
  if (!method) std::abort();  // every selector of a table is in its interface
  if (method->arguments.size() > argumentKeys().size()) return 0;
  kr::Ref<KRDataRef> archive = kr::adopt(KRDataCreate(nullptr, data + 2, static_cast<KRIndex>(size - 2)));
  std::vector<KRSetRef> sets;
  for (const kr::Ref<KRSetRef>& set : method->arguments) sets.push_back(set.get());
  RZDWQArguments arguments;
  kr::Ref<const RZError> error;
  if (RZKeyedUnarchiver::unarchivedObjectsOfClasses(archive.get(), sets,
                                                    std::span<const KRStringRef>(argumentKeys().data(), sets.size()),
                                                    arguments, &error))
    record(*method, arguments);
  return 0;
}
