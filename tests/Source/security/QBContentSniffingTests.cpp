// The content sniffers over tables of first bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kelvane/KRData.h"
#include "security/QBContentSniffing.h"

using namespace Quaybell::security;

namespace {

// The content followed by the zero byte the callers append.
std::vector<uint8_t> buffer(const std::string& content) {
  std::vector<uint8_t> b(content.begin(), content.end());
  // The zero counts as content for the sniffers, so even an empty string arrives as a one-byte
  // buffer and distances from the end include this byte.
  b.push_back(0);
  return b;
}
// A null string becomes "(none)" before kr::utf8 is reached, so a row can expect the absence of a
// type as ordinary text.
std::string nameOf(KRStringRef s) { return s ? std::string(kr::utf8(s)) : "(none)"; }

TEST(ContentSniffing, GuessedMIMETypes) {
  struct Case {
    const char* name;
    std::string content;
    const char* expected;
  };
  const std::string pad(1020, ' ');
  // Rows that open with \x80 or \xff cannot pass as plain text, so text/html there has to come
  // from the markup. The two window rows place the '<' of "<html>" at offset 1018 (one byte and
  // 1017 letters) and at 1021 (one byte and the 1020 spaces of pad). The JPEG rows give their
  // lengths because a plain literal would end at the zero byte after \xe0.
  const Case cases[] = {
      {"upper-case html start tag", "\x01\x02<HTML><body>", "text/html"},
      {"anchor", "\x80junk <a href=x>", "text/html"},
      {"script", "\xff<script>x", "text/html"},
      {"title", "\xff<Title>x</title>", "text/html"},
      {"xhtml root", "\xff<html xmlns=\"x\">", "application/xhtml+xml"},
      {"first match wins", "\xff<title> <html xmlns=\"x\">", "text/html"},
      {"declared in the text", "\xff content-type: TEXT/HTML", "text/html"},
      {"vCard", "BEGIN:VCARD\r\nVERSION:3.0\r\n", "text/vcard"},
      {"lower-case vCard is plain text", "begin:vcard\n", "text/plain"},
      {"calendar", "BEGIN:VCALENDAR\r\n", "text/calendar"},
      {"plain text with line breaks", "one\ttwo\r\nthree\n", "text/plain"},
      {"no content", "", "text/plain"},
      {"one high byte", "plain \x80 text", "(none)"},
      {"a delete byte after a whole word of text", "abcdefgh\x7fij", "(none)"},
      {"a control byte inside a word", "abcdefg\x01hijklmno", "(none)"},
      {"a form feed is no plain text here", "page one\x0cpage two", "(none)"},
      {"breaks and tabs across words", "abc\r\ndef\tghijklmnop\nqrstuvw", "text/plain"},
      {"JPEG", std::string("\xff\xd8\xff\xe0\x00\x10JFIF", 10), "image/jpeg"},
      {"JPEG prefix only", std::string("\xff\xd8\xff", 3), "(none)"},
      {"a '<' in the last 6 bytes of the window is not examined", "\x80" + std::string(1017, 'x') + "<html>", "(none)"},
      {"markup after the window is never seen", "\x80" + pad + "<html>", "(none)"},
      {"XML declaration goes to the XML sniffer", "<?xml version=\"1.0\"?><rss version=\"2.0\">", "application/rss+xml"},
      {"a '<' in the last 6 bytes is not examined", "<?xml version=\"1.0\"?><rss>", "application/xml"},
      {"a short tag at the very end", "\x80<a", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The appended zero matters for the row ending in "<rss>": five characters and the zero make
    // six, so its '<' lies in the last 6 bytes and the answer stays application/xml.
    EXPECT_EQ(nameOf(guessWebMIMEType(buffer(c.content))), c.expected);
  }
}

TEST(ContentSniffing, GuessedXMLTypes) {
  struct Case {
    const char* name;
    std::string content;
    const char* expected;
  };
  // Declarations, doctypes and comments are passed over and the first real element decides, in
  // either case as <SCRIPT> shows. An rdf root is the exception: it needs a later <channel> to
  // count as RSS.
  const Case cases[] = {
      {"rdf then channel", "<?xml version=\"1.0\"?><rdf:RDF><x/><channel>", "application/rss+xml"},
      {"rdf without channel", "<?xml version=\"1.0\"?><RDF:rdf><item/>", "application/xml"},
      {"doctype then another element", "<?xml version=\"1.0\"?><!DOCTYPE x><catalog>", "application/xml"},
      {"xhtml", "<?xml version=\"1.0\"?><!-- c --><html>", "application/xhtml+xml"},
      {"script", "<?xml version=\"1.0\"?><SCRIPT>", "application/xhtml+xml"},
      {"rss", "<?xml version=\"1.0\"?><rss version=\"2.0\">", "application/rss+xml"},
      {"atom", "<?xml version=\"1.0\"?><feed xmlns=\"x\">", "application/atom+xml"},
      {"jnlp", "<?xml version=\"1.0\"?><jnlp spec=\"1\">", "application/x-java-jnlp-file"},
      {"the first element decides", "<?xml version=\"1.0\"?><catalog><rss>", "application/xml"},
      {"too short", "<?x", "application/xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nameOf(guessWebMIMETypeForXML(buffer(c.content))), c.expected);
  }
}

TEST(ContentSniffing, XMLData) {
  struct Case {
    std::string content;
    bool xml;
  };
  // The sixth byte has to be a space. "<?xml" also fills six bytes with the zero that buffer adds,
  // but its sixth byte is that zero, so it is refused.
  for (const Case& c : {Case{"<?xml version", true}, Case{"<?XML ", true}, Case{"<?xml", false},
                        Case{" <?xml version", false}, Case{"<?xmlversion", false}}) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(isXMLData(buffer(c.content)), c.xml);
  }
  // The data-object forms answer the same, with the create rule.
  const std::vector<uint8_t> html = buffer("<html>");
  // The size includes the appended zero, seven bytes in all, which keeps the '<' of "<html>" out
  // of the last 6 bytes.
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, html.data(), KRIndex(html.size())));
  kr::Ref<KRStringRef> guessed = kr::adopt(CreateWebGuessedMIMEType(data.get(), nullptr));
  EXPECT_EQ(nameOf(guessed.get()), "text/html");
  // Null data gets the same fallback answer as content that is too short.
  kr::Ref<KRStringRef> xml = kr::adopt(CreateWebGuessedMIMETypeForXML(nullptr, nullptr));
  EXPECT_EQ(nameOf(xml.get()), "application/xml");
  EXPECT_FALSE(isXMLData(static_cast<KRDataRef>(nullptr)));
}

}  // namespace
