// RZDWQMessage.h — how remote calls and their replies sit in DWQ messages
// (internal).
//
// A call is a dictionary with "rz.sel" (the selector) and "rz.args" (a secure
// keyed archive whose top-level keys "0", "1", … hold the arguments); a
// reply has "rz.args" too, or "rz.err" (an archived RZError) when the call
// failed on the receiving side. Endpoints among the arguments travel in the
// array "rz.ep"; the archive holds their index in it.
#pragma once
#include "DWQ/DWQBase.h"
#include "Log/Log.h"
#include "Ostrabase/RZCoder.h"
#include "OstrabaseIPC/RZDWQInterface.h"
#include "Ostrabase/RZError.h"

#include <string>
#include <vector>

namespace rzdwq {

inline constexpr const char* kSelectorKey = "rz.sel";
// The parts of a streamed reply: an array of dictionaries, each holding the
// arguments of one part as a call does.
inline constexpr const char* kPartsKey = "rz.parts";

// Subsystem "com.orvane.ostrabase", category "dwq".
const Log::Handle& log();

// The endpoints of the message being encoded or decoded on this thread
// (null outside of it).
struct EndpointTable {
  std::vector<kr::Ref<dwq::Value>> endpoints;
  // The received message being decoded (borrowed), whose connection names
  // the sender; null while encoding.
  dwq_object_t message = nullptr;
};
EndpointTable* currentEndpoints() noexcept;
// Puts a value (an endpoint or a descriptor) into the side table of the
// message being encoded on this thread; its index there, -1 outside one.
int64_t addSideValue(const kr::Ref<dwq::Value>& value);
// The side value at `index` of the message being decoded when it is of
// `type`; otherwise fails the coder (RZCoderReadCorruptError, `why`) and
// answers null.
dwq_object_t sideValue(RZCoder& coder, int64_t index, const struct dwq_type_s* type, const char* why);

// Archives the arguments into the message; an error (RZCoderInvalidValueError)
// when one cannot be archived, and then the message is left unchanged.
kr::Ref<const RZError> encodeArguments(dwq_object_t message, const RZDWQArguments& arguments);
// Decodes one argument per set, each with its own allowed classes; an error
// (RZCoderReadCorruptError) when the message does not match.
kr::Ref<const RZError> decodeArguments(dwq_object_t message, const std::vector<kr::Ref<KRSetRef>>& sets,
                                       RZDWQArguments& arguments);
// Decodes each part of a streamed reply with the reply's sets (none when the
// reply holds no parts); an error (RZCoderReadCorruptError) when one does not
// match or the parts are not an array of dictionaries.
kr::Ref<const RZError> decodeParts(dwq_object_t reply, const std::vector<kr::Ref<KRSetRef>>& sets,
                                   std::vector<RZDWQArguments>& parts);
void encodeError(dwq_object_t message, const RZError* error);
// The error a reply carries, or null when it carries none.
kr::Ref<const RZError> decodeError(dwq_object_t message);
// The RZError that stands for a DWQ error object: 4097 for an interrupted
// connection, 4099 otherwise.
kr::Ref<const RZError> connectionError(dwq_object_t error);
kr::Ref<const RZError> makeError(int64_t code, const std::string& why);

}  // namespace rzdwq
