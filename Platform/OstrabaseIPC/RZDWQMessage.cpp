// Encoding and decoding of remote calls in DWQ messages.
#include "RZDWQMessage.h"

#include "DWQ/DWQ.h"
#include "Ostrabase/RZKeyedArchiver.h"
#include "Ostrabase/RZKeyedUnarchiver.h"

#include <array>

namespace rzdwq {

namespace {

// Converts argument lists and errors to keyed archives inside DWQ messages and back. Values that
// cannot be archived as bytes go through an EndpointTable, which is written to and read from the
// message beside the archive. While arguments are coded, ScopedTable makes that table current on
// the thread, and the argument classes reach it through currentEndpoints.
constexpr const char* kArgumentsKey = "rz.args";
constexpr const char* kErrorKey = "rz.err";
constexpr const char* kEndpointsKey = "rz.ep";
// Bounds the fixed arrays of both directions, hence the size checks before they are filled.
constexpr size_t kMaxArguments = 32;

// Per thread, so messages coded at the same time on different threads do not mix their indexes.
thread_local EndpointTable* tCurrent = nullptr;

// Sets this thread's endpoint table for the life of the scope.
struct ScopedTable {
  // Saving the previous table lets coding nest: the outer message gets its own table back when the
  // inner one is done.
  explicit ScopedTable(EndpointTable* table) noexcept : saved(tCurrent) { tCurrent = table; }
  ~ScopedTable() { tCurrent = saved; }
  EndpointTable* saved;
};

// "0" … "31", made once (immortal).
const std::array<KRStringRef, kMaxArguments>& argumentKeys() {
  static const std::array<KRStringRef, kMaxArguments> keys = [] {
    std::array<KRStringRef, kMaxArguments> k;
    for (size_t i = 0; i < kMaxArguments; ++i) k[i] = kr::makeString(std::to_string(i)).leak();
    return k;
  }();
  return keys;
}

void setArchive(dwq_object_t message, const char* key, KRDataRef data, const EndpointTable& table) {
  dwq_dictionary_set_data(message, key, KRDataGetBytePtr(data), size_t(KRDataGetLength(data)));
  // Without side values the key is left out; getArchive then yields an empty table, and sideValue
  // refuses every index.
  if (table.endpoints.empty()) return;
  std::vector<dwq_object_t> values;
  for (const auto& e : table.endpoints) values.push_back(e.get());
  dwq_object_t array = dwq_array_create(values.data(), values.size());
  dwq_dictionary_set_value(message, kEndpointsKey, array);
  // The message keeps the array, so the creator's reference is released.
  dwq_release(array);
}

// The archive under key (with the message's endpoints in `table`), or null.
kr::Ref<KRDataRef> getArchive(dwq_object_t message, const char* key, EndpointTable& table) {
  size_t length = 0;
  const void* bytes = dwq_dictionary_get_data(message, key, &length);
  if (!bytes) return {};
  if (dwq_object_t array = dwq_dictionary_get_array(message, kEndpointsKey); array && dwq_get_type(array) == DWQ_TYPE_ARRAY) {
    dwq_array_apply(array, [&](size_t, dwq_object_t value) {
      // Array order is kept, because the archive refers to these values by position. Each gets its
      // own reference in the table.
      table.endpoints.push_back(kr::Ref<dwq::Value>(value));
      return true;
    });
  }
  return kr::Ref<KRDataRef>::adopt(KRDataCreate(nullptr, static_cast<const uint8_t*>(bytes), KRIndex(length)));
}

}  // namespace

const Log::Handle& log() {
  static const Log::Handle& handle = Log::Handle::get("com.orvane.ostrabase", "dwq");
  return handle;
}

EndpointTable* currentEndpoints() noexcept { return tCurrent; }

kr::Ref<const RZError> makeError(int64_t code, const std::string& why) {
  return RZError::errorWithDomain(RZMochrelErrorDomain, code, why);
}

kr::Ref<const RZError> encodeArguments(dwq_object_t message, const RZDWQArguments& arguments) {
  if (arguments.size() > kMaxArguments) return makeError(RZCoderInvalidValueError, "Too many arguments.");
  EndpointTable table;
  // Declared after the table, so it is destroyed first and the thread is not left pointing at a
  // dead table.
  ScopedTable scope(&table);
  std::array<const kr::Object*, kMaxArguments> objects;
  for (size_t i = 0; i < arguments.size(); ++i) objects[i] = arguments[i].get();
  kr::Ref<const RZError> failure;
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithObjects(
      std::span<const kr::Object* const>(objects.data(), arguments.size()),
      std::span<const KRStringRef>(argumentKeys().data(), arguments.size()), true, &failure);
  // Nothing has been written to the message yet, so a failure leaves it as it was.
  if (!data) return failure ? failure : makeError(RZCoderInvalidValueError, "The arguments cannot be archived.");
  setArchive(message, kArgumentsKey, data, table);
  return {};
}

kr::Ref<const RZError> decodeArguments(dwq_object_t message, const std::vector<kr::Ref<KRSetRef>>& sets,
                                       RZDWQArguments& arguments) {
  // The count comes from the receiver's declared sets, not from the message: two sets ask for keys
  // "0" and "1".
  if (sets.size() > kMaxArguments) return makeError(RZCoderReadCorruptError, "Too many arguments.");
  EndpointTable table;
  // Marks the table as a decoding one: canTravel answers false, and a descriptor can find the
  // sender's connection.
  table.message = message;
  kr::Ref<KRDataRef> data = getArchive(message, kArgumentsKey, table);
  if (!data) return makeError(RZCoderReadCorruptError, "The message holds no arguments.");
  std::array<KRSetRef, kMaxArguments> classes;
  for (size_t i = 0; i < sets.size(); ++i) classes[i] = sets[i].get();
  ScopedTable scope(&table);
  kr::Ref<const RZError> error;
  // The earlier returns leave the caller's arguments untouched; from here on the old contents are
  // gone.
  arguments.clear();
  if (!RZKeyedUnarchiver::unarchivedObjectsOfClasses(data, std::span<const KRSetRef>(classes.data(), sets.size()),
                                                     std::span<const KRStringRef>(argumentKeys().data(), sets.size()),
                                                     arguments, &error))
    return error ? error : makeError(RZCoderReadCorruptError, "The arguments cannot be read.");
  return {};
}

kr::Ref<const RZError> decodeParts(dwq_object_t reply, const std::vector<kr::Ref<KRSetRef>>& sets,
                                   std::vector<RZDWQArguments>& parts) {
  parts.clear();
  dwq_object_t list = dwq_dictionary_get_value(reply, kPartsKey);
  // A missing list is no error and gives zero parts.
  if (!list) return {};
  if (dwq_get_type(list) != DWQ_TYPE_ARRAY) return makeError(RZCoderReadCorruptError, "The reply's parts are not a list.");
  kr::Ref<const RZError> failure;
  dwq_array_apply(list, [&](size_t, dwq_object_t part) {
    if (dwq_get_type(part) != DWQ_TYPE_DICTIONARY) {
      failure = makeError(RZCoderReadCorruptError, "A part of the reply is not a dictionary.");
      return false;
    }
    RZDWQArguments arguments;
    // Each part is decoded as a message of its own with its own side table, so indexes start again
    // at 0 in each.
    failure = decodeArguments(part, sets, arguments);
    // Returning false ends the walk, so the first failure is the one reported.
    if (failure) return false;
    parts.push_back(std::move(arguments));
    return true;
  });
  // All or nothing: if the second of three parts is bad, the first is dropped as well.
  if (failure) parts.clear();
  return failure;
}

void encodeError(dwq_object_t message, const RZError* error) {
  kr::Ref<const RZError> failure;
  kr::Ref<KRDataRef> data = RZKeyedArchiver::archivedDataWithRootObject(error, true, &failure);
  if (!data) {
    // An error always archives (its user info is filtered); keep the reply
    // meaningful even so.
    data = RZKeyedArchiver::archivedDataWithRootObject(makeError(error->code(), "The error cannot be archived."),
                                                       true, nullptr);
  }
  // Errors carry no side values, so an empty table keeps the endpoints key out of the message.
  EndpointTable none;
  setArchive(message, kErrorKey, data, none);
}

kr::Ref<const RZError> decodeError(dwq_object_t message) {
  // Null means that the reply carries no error. Once the key is present an error is returned in
  // every case, so an unreadable one cannot pass for success.
  if (!dwq_dictionary_get_value(message, kErrorKey)) return {};
  EndpointTable table;
  kr::Ref<KRDataRef> data = getArchive(message, kErrorKey, table);
  // An error archive may hold these classes alone: the error itself and plain values for its user
  // info.
  static const kr::Ref<KRSetRef> classes = rz::classSet(
      {RZError::staticClass(), RZClass::string(), RZClass::number(), RZClass::data(), RZClass::date(),
       RZClass::array(), RZClass::dictionary(), RZClass::url(), RZClass::uuid(), RZClass::set(),
       RZClass::orderedSet(), RZClass::null()});
  kr::Ref<const RZError> failure;
  kr::Ref<const kr::Object> obj = data ? RZKeyedUnarchiver::unarchivedObjectOfClasses(classes, data, &failure) : nullptr;
  if (const RZError* e = rz::cast<RZError>(obj.get())) return kr::Ref<const RZError>(e);
  return makeError(RZCoderReadCorruptError, "The reply holds an error that cannot be read.");
}

kr::Ref<const RZError> connectionError(dwq_object_t error) {
  // DWQ's connection errors are shared objects, so comparing pointers identifies them.
  if (error == DWQ_ERROR_CONNECTION_INTERRUPTED)
    return makeError(RZDWQConnectionInterrupted, "The connection to the service was interrupted.");
  const char* why = dwq_error_get_description(error);
  return makeError(RZDWQConnectionInvalid, why ? why : "The connection is invalid.");
}

}  // namespace rzdwq
