// qbagent's reading of a question on arbitrary bytes: no crash, every
// question gets its answer, and its record line is one bounded line.
//
// Input: byte 0 selects the shape. Odd: the rest is a DWQ stream, and every
// message it decodes is a question. Even: byte 0 / 2 picks the command (1,
// 2, 98 or 3) and the rest is the question's "data" property list.
#include "DWQ/DWQCollections.h"
#include "DWQ/DWQValues.h"
#include "DWQ/DWQWire.h"
#include "QBAgentQuestions.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void ask(dwq_object_t message) {
  const std::string line = qbagent::describeQuestion(message, 1);
  if (line.find('\n') != std::string::npos) std::abort();
  if (line.size() > qbagent::kMaxLineBytes + 64 * qbagent::kMaxValueText) std::abort();
  (void)qbagent::answerQuestion(qbagent::Policy{}, message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  data += 1;
  size -= 1;
  if (selector & 1) {
    dwq::wire::FrameAssembler assembler;
    size_t room = 0;
    if (size) std::memcpy(assembler.prepare(size, &room), data, size);
    assembler.commit(size);
    for (;;) {
      dwq::wire::FrameAssembler::Frame frame;
      const char* error = nullptr;
      if (assembler.next(frame, &error) != dwq::wire::FrameAssembler::Result::Frame) break;
      if (frame.body) ask(frame.body.get());
    }
    return 0;
  }
  static const int64_t commands[] = {1, 2, 98, 3};
  dwq_object_t message = dwq_dictionary_create(nullptr, nullptr, 0);
  dwq_dictionary_set_int64(message, "cmd", commands[(selector >> 1) & 3]);
  dwq_dictionary_set_data(message, "data", data, size);
  ask(message);
  dwq_release(message);
  return 0;
}
