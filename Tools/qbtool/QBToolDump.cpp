// qbtool's database dump: a thin layer over _QBDisplayData.
#include "QBToolDump.h"

#include <cstdio>
#include <cstdlib>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRString.h"
#include "Quaybell/database/QBDatabaseVisualization.h"

namespace qbtool {
namespace {

// Both lists decide what counts as a dump request and must match the branches in dumpDatabase. A
// flag added only here is refused there as unknown, and a valued option added only to kValued
// lands in the last branch and is read as a user ID.
const char* const kFlags[] = {"--json", "--archive", "--raw", "--empty", "--dump"};
const char* const kValued[] = {"--table", "--key", "--predicate", "--uid"};

// The list is taken by reference to keep its array type, which the range loop needs to know its
// length.
bool isOneOf(const std::string& arg, auto& list) {
  for (const char* item : list)
    if (arg == item) return true;
  return false;
}

// No strings give null instead of an empty array, so an option that was not used reaches
// _QBDisplayData as null.
kr::Ref<KRArrayRef> arrayOf(const std::vector<kr::Ref<KRStringRef>>& strings) {
  if (strings.empty()) return nullptr;
  std::vector<const void*> values;
  for (const auto& s : strings) values.push_back(s.get());
  return kr::adopt(KRArrayCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeArrayCallBacks));
}

}  // namespace

// A store file path alone is not a dump request; at least one of the listed options has to be
// present.
bool isDumpRequest(const std::vector<std::string>& args) {
  for (const std::string& arg : args)
    if (isOneOf(arg, kFlags) || isOneOf(arg, kValued)) return true;
  return false;
}

// Answers 2 with a message in err for bad arguments, and 1 when the display itself fails. In that
// second case err stays empty, because _QBDisplayData has already written the failure.
int dumpDatabase(const std::vector<std::string>& args, std::string& err) {
  std::vector<kr::Ref<KRStringRef>> tables, keys;
  kr::Ref<const RZPredicate> predicate;
  _QBDisplayDataOptions options = kQBDisplayDataReportFailure;
  std::string path;
  uint32_t uid = 0;
  bool haveUID = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (isOneOf(arg, kValued)) {
      if (i + 1 >= args.size()) {
        err = arg + " needs a value";
        return 2;
      }
      // The next argument is taken as the value whatever it looks like, even when it starts with
      // "-".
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
        // A repeated --predicate replaces the earlier one, whereas --table and --key add up.
        predicate = RZPredicate::predicateWithFormat(text.get(), &error);
        if (!predicate) {
          kr::Ref<KRStringRef> description = kr::adopt(KRCopyDescription(error.get()));
          err = "bad predicate: " + std::string(kr::utf8(description.get()));
          return 2;
        }
      } else {
        char* end = nullptr;
        const unsigned long n = std::strtoul(value.c_str(), &end, 10);
        // strtoul stops at the first character that is no digit: "501" ends at the terminator and
        // passes, "501x" stops at "x" and is refused. An empty value would also stop at a
        // terminator, hence its own test. 4294967295 is the largest ID accepted.
        if (value.empty() || *end || n > 0xFFFFFFFFul) {
          err = "--uid needs a user ID";
          return 2;
        }
        uid = uint32_t(n);
        // Kept apart from uid because 0 is a valid user ID and cannot stand for "not given".
        haveUID = true;
      }
    } else if (arg == "--json") {
      options |= kQBDisplayDataJSON;
    } else if (arg == "--archive") {
      options |= kQBDisplayDataMachineReadable;
    } else if (arg == "--raw") {
      options |= kQBDisplayDataRawTables;
    } else if (arg == "--empty") {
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
  kr::Ref<KRArrayRef> tableArray = arrayOf(tables), keyArray = arrayOf(keys);
  kr::Ref<const RZError> error;
  const bool ok = _QBDisplayData(stdout, path.empty() ? nullptr : path.c_str(), haveUID ? &uid : nullptr,
                                 tableArray.get(), keyArray.get(), predicate.get(), options, &error);
  if (ok && (options & kQBDisplayDataJSON) && !(options & kQBDisplayDataMachineReadable)) std::fputc('\n', stdout);
  // Flushed before anything more goes to stderr, so that buffered output does not appear after the
  // end of the failure line.
  std::fflush(stdout);
  if (!ok) std::fputc('\n', stderr);  // ends the failure line _QBDisplayData wrote
  return ok ? 0 : 1;
}

}  // namespace qbtool
