// The shared pasteboard file reader over arbitrary bytes: no crash, a refused
// file leaves nothing behind, and whatever is read encodes back to the very
// same bytes (the format has one form for each contents).
#include "FuzzCheck.h"
#include "Kelvane/KRPasteboard.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kr::PasteboardContents contents;
  std::string message;
  if (!kr::parsePasteboardFile({data, size}, contents, &message)) {
    check(contents == kr::PasteboardContents{});
    check(!message.empty());
    return 0;
  }
  std::optional<std::string> again = kr::encodePasteboardFile(contents);
  check(again && again->size() == size && std::memcmp(again->data(), data, size) == 0);
  return 0;
}
