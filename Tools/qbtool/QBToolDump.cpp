// qbtool's database dump: a thin layer over _QBDisplayData.
#include "QBToolDump.h"

#include <cstdio>
#include <cstdlib>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "Ostrabase/RZError.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/database/QBDatabaseVisualization.h"
#include "QBToolText.h"

namespace qbtool {
namespace {

// An option needs its place in one of these two lists as well as a branch in parse. The lists let
// isDumpRequest recognize it, and kValued also makes parse take the next argument as its value.
const char* const kFlags[] = {"--json", "--archive", "--raw", "--empty", "--dump"};
const char* const kValued[] = {"--table", "--key", "--predicate", "--uid"};

// The list is a deduced array reference, so the loop runs over five flags or four valued options
// without a size being passed.
bool isOneOf(const std::string& arg, auto& list) {
  for (const char* item : list)
    if (arg == item) return true;
  return false;
}

// Null stands for no names at all, so _QBDisplayData gets no array rather than an empty one. The
// values are pointers borrowed from the strings, which must stay alive until the array is made.
kr::Ref<KRArrayRef> arrayOf(const std::vector<kr::Ref<KRStringRef>>& strings) {
  if (strings.empty()) return nullptr;
  std::vector<const void*> values;
  for (const auto& s : strings) values.push_back(s.get());
  return kr::adopt(KRArrayCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeArrayCallBacks));
}

}  // namespace

// One dump option anywhere is enough; a path alone is not a dump request.
bool isDumpRequest(const std::vector<std::string>& args) {
  for (const std::string& arg : args)
    if (isOneOf(arg, kFlags) || isOneOf(arg, kValued)) return true;
  return false;
}

namespace {

// The dump a command line asks for.
struct Request {
  std::vector<kr::Ref<KRStringRef>> tables, keys;
  kr::Ref<const RZPredicate> predicate;
  // A table or key that names nothing is a mistake of the command line, not
  // an empty dump.
  _QBDisplayDataOptions options = kQBDisplayDataRefuseUnknownNames;
  std::string path;
  uint32_t uid = 0;
  // Tells an explicit --uid 0 from no --uid, as uid is 0 in both cases.
  bool haveUID = false;
};

// Reads the command line into request; 0, or 2 with the reason in err.
int parse(const std::vector<std::string>& args, Request& request, std::string& err) {
  // These names are references into request, so assigning to them fills the caller's object.
  auto& [tables, keys, predicate, options, path, uid, haveUID] = request;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (isOneOf(arg, kValued)) {
      if (i + 1 >= args.size()) {
        err = arg + " needs a value";
        return 2;
      }
      // The next argument is taken whatever it looks like: "--key --json" asks for a key named
      // "--json" and does not turn JSON on.
      const std::string& value = args[++i];
      kr::Ref<KRStringRef> text = kr::makeString(value);
      if (!text) {
        err = arg + " needs a value in UTF-8";
        return 2;
      }
      if (arg == "--table") {
        tables.push_back(text);
      } else if (arg == "--key") {
        keys.push_back(text);
      } else if (arg == "--predicate") {
        kr::Ref<const kr::Error> error;
        // A repeated --predicate replaces the one before, while --table and --key accumulate.
        predicate = RZPredicate::predicateWithFormat(text.get(), &error);
        if (!predicate) {
          const std::string reason = Quaybell::reasonOfError(error.get());
          err = "bad predicate: " + (reason.empty() ? std::string("it does not parse") : shown(reason));
          return 2;
        }
      } else {
        // What is left of kValued here is --uid. Another valued option without a branch of its own
        // above would be read as a user ID.
        char* end = nullptr;
        const unsigned long n = std::strtoul(value.c_str(), &end, 10);
        // The number must end where the text does and fit 32 bits: "501x" and "4294967296" are
        // refused, "4294967295" is taken.
        if (value.empty() || *end || n > 0xFFFFFFFFul) {
          err = "--uid needs a user ID";
          return 2;
        }
        uid = uint32_t(n);
        haveUID = true;
      }
    } else if (arg == "--json") {
      options |= kQBDisplayDataJSON;
    } else if (arg == "--archive") {
      options |= kQBDisplayDataMachineReadable;
    } else if (arg == "--raw") {
      options |= kQBDisplayDataRawTables;
    } else if (arg == "--empty") {
      // Sets nothing: the option does its work in isDumpRequest, and this branch keeps it from
      // being refused as unknown below.
      options |= kQBDisplayDataShowEmptyValues;
    } else if (arg == "--dump") {
    } else if (!arg.empty() && arg[0] == '-') {
      err = "unknown option " + arg;
      return 2;
    } else if (path.empty()) {
      path = arg;
    } else {
      err = "one store file or archive at most";
      return 2;
    }
  }
  // Checked after the loop, so the order of the two options does not matter.
  if ((options & kQBDisplayDataJSON) && (options & kQBDisplayDataMachineReadable)) {
    err = "--json and --archive exclude each other";
    return 2;
  }
  return 0;
}

}  // namespace

bool isDumpCommandLineValid(const std::vector<std::string>& args, std::string& err) {
  Request request;
  return parse(args, request, err) == 0;
}

int dumpDatabase(const std::vector<std::string>& args, std::string& err) {
  Request request;
  if (const int rc = parse(args, request, err)) return rc;
  const auto& [tables, keys, predicate, options, path, uid, haveUID] = request;
  kr::Ref<KRArrayRef> tableArray = arrayOf(tables), keyArray = arrayOf(keys);
  kr::Ref<const RZError> error;
  // A null path or user stands for an option that was not given; uid is passed by address just
  // when haveUID is set.
  const bool ok = _QBDisplayData(stdout, path.empty() ? nullptr : path.c_str(), haveUID ? &uid : nullptr,
                                 tableArray.get(), keyArray.get(), predicate.get(), options, &error);
  if (ok && (options & kQBDisplayDataJSON)) std::fputc('\n', stdout);
  // Flushed on failure too, so what was already written leaves the buffer before the caller deals
  // with err.
  std::fflush(stdout);
  if (!ok) {
    err = "cannot dump the database: " + shown(Quaybell::statusInWords(_QBGetOSStatusFromRZError(error.get()), error.get()));
    return 1;
  }
  return 0;
}

}  // namespace qbtool
