// Reading a MIME database package: the facts the built-in types use, and the
// inputs it refuses.
#include "MIMEDatabase.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qbtypesgen::MIMEType;
using qbtypesgen::readMIMEDatabase;

// Besides the facts that are read, the package holds things the reader must pass over: an acronym,
// a magic rule, an element that is no mime-type, and an entity declared in the document type.
constexpr const char* kPackage = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE mime-info [
<!ENTITY big "expanded text">
]>
<mime-info xmlns="http://www.freedesktop.org/standards/shared-mime-info">
  <mime-type type="application/vnd.oasis.opendocument.text">
    <comment>ODT document</comment>
    <comment xml:lang="de">ODT-Dokument</comment>
    <comment xml:lang="pt_BR">Documento ODT</comment>
    <acronym>ODT</acronym>
    <generic-icon name="x-office-document"/>
    <sub-class-of type="application/zip"/>
    <magic priority="70"><match type="string" value="PK" offset="0"/></magic>
    <glob pattern="*.odt"/>
    <glob pattern="*.ODT" weight="60" case-sensitive="true"/>
    <glob pattern="*.weird" weight="not a number"/>
    <alias type="application/x-vnd.oasis.opendocument.text"/>
  </mime-type>
  <mime-type type="text/x-readme">
    <comment>README &big; document</comment>
    <glob pattern="README*" weight="10"/>
  </mime-type>
  <other-element type="ignored/type"/>
</mime-info>
)";

TEST(MIMEDatabase, ReadsTheFactsOfEachTypeInTheFilesOrder) {
  std::vector<MIMEType> types;
  std::string error;
  // This and the size checks are ASSERTs because the lines after them index into the vectors.
  ASSERT_TRUE(readMIMEDatabase(kPackage, types, error)) << error;
  // Two and not three: `other-element` has a type attribute as well, but only mime-type elements
  // count.
  ASSERT_EQ(types.size(), 2u);
  const MIMEType& odt = types[0];
  EXPECT_EQ(odt.name, "application/vnd.oasis.opendocument.text");
  EXPECT_EQ(odt.comment, "ODT document");
  // Comments with a language go here under the code as written, "pt_BR" included; the one without
  // a language is the comment itself.
  EXPECT_EQ(odt.translations, (std::map<std::string, std::string>{{"de", "ODT-Dokument"}, {"pt_BR", "Documento ODT"}}));
  EXPECT_EQ(odt.aliases, std::vector<std::string>{"application/x-vnd.oasis.opendocument.text"});
  EXPECT_EQ(odt.parents, std::vector<std::string>{"application/zip"});
  EXPECT_EQ(odt.genericIcon, "x-office-document");
  ASSERT_EQ(odt.globs.size(), 3u);
  EXPECT_EQ(odt.globs[0].pattern, "*.odt");
  EXPECT_EQ(odt.globs[0].weight, 50);  // the database's default
  EXPECT_FALSE(odt.globs[0].caseSensitive);
  EXPECT_EQ(odt.globs[1].weight, 60);
  EXPECT_TRUE(odt.globs[1].caseSensitive);
  EXPECT_EQ(odt.globs[2].weight, 50) << "a weight that is no number counts as the default";
  // Entity references are not expanded into the text.
  EXPECT_EQ(types[1].comment, "README  document");
  EXPECT_EQ(types[1].globs[0].pattern, "README*");
}

// The rows also fix which complaint wins. The oversized text is all spaces and so no XML either,
// yet it must be refused for its size. A root without a namespace is accepted, since those rows
// get as far as complaints about their types, and "text/A" and "text/a" count as the same name.
TEST(MIMEDatabase, RefusesWhatIsNoPackageOfTypes) {
  const struct {
    std::string text;
    const char* reason;
  } cases[] = {
      {"", "not well-formed"},
      {"<mime-info><mime-type type=\"a/b\">", "not well-formed"},
      {"<types/>", "root is not a mime-info element"},
      {"<mime-info xmlns=\"urn:another\"/>", "root is not a mime-info element"},
      {"<mime-info><mime-type><comment>x</comment></mime-type></mime-info>", "has no type"},
      {"<mime-info><mime-type type=\"text/A\"/><mime-type type=\"text/a\"/></mime-info>", "names text/a twice"},
      {std::string(qbtypesgen::kMaxDatabaseBytes + 1, ' '), "larger than"},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because the oversized row would otherwise fill the trace.
    SCOPED_TRACE(c.text.substr(0, 80));
    // Starts with one entry, so an empty vector afterwards proves that the reader cleared it and
    // did not merely leave it alone.
    std::vector<MIMEType> types{MIMEType{}};
    std::string error;
    EXPECT_FALSE(readMIMEDatabase(c.text, types, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_TRUE(types.empty()) << "nothing half-read is handed out";
  }
}

}  // namespace
