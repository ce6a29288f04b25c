// The content sniffers over arbitrary first bytes, with the zero byte the
// callers append and without it: no read outside the buffer, every answer is
// one of the sniffers' own, the XML sniffer always answers, and XML data is
// answered by the XML sniffer.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "security/QBContentSniffing.h"

namespace {

bool known(KRStringRef s) {
  if (!s) return true;
  static constexpr std::string_view kAnswers[] = {
      "text/html",       "application/xhtml+xml", "text/vcard",           "text/calendar",
      "text/plain",      "image/jpeg",            "application/xml",      "application/rss+xml",
      "application/atom+xml", "application/x-java-jnlp-file"};
  for (std::string_view a : kAnswers)
    if (kr::utf8(s) == a) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Quaybell::security;
  // Exactly the input, so that a read past its end is seen by the sanitizer.
  std::vector<uint8_t> exact(data, data + size);
  std::vector<uint8_t> terminated(exact);
  terminated.push_back(0);
  for (const std::vector<uint8_t>* buffer : {&exact, &terminated}) {
    const std::span<const uint8_t> bytes(*buffer);
    KRStringRef guessed = guessWebMIMEType(bytes);
    KRStringRef xml = guessWebMIMETypeForXML(bytes);
    check(known(guessed));
    check(xml && known(xml));
    if (isXMLData(bytes)) check(guessed == xml);
  }
  return 0;
}
