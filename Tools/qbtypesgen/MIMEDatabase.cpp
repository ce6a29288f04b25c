/*
 * Turns the text of a MIME package into MIMEType records by parsing it with libxml2 and walking
 * the tree once. readMIMEDatabase empties the caller's list and calls readTypes, which checks
 * size, syntax and root before it visits the root's children in file order, where readType fills
 * one record per mime-type element. The records hold std::string copies, so they outlive the
 * document, which is freed when readTypes returns. A refusal leaves a reason in the error string
 * and an empty list.
 */
#include "MIMEDatabase.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <set>

namespace qbtypesgen {

namespace {

constexpr const char* kNamespace = "http://www.freedesktop.org/standards/shared-mime-info";

const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// An element of the package's namespace (or of none) with that name.
bool isElement(xmlNodePtr node, const char* name) {
  if (!node || node->type != XML_ELEMENT_NODE || !xmlStrEqual(node->name, X(name))) return false;
  return !node->ns || !node->ns->href || xmlStrEqual(node->ns->href, X(kNamespace));
}

// An attribute's value; empty when it is absent.
std::string attribute(xmlNodePtr node, const char* name, const char* space = nullptr) {
  // A prefixed attribute such as xml:lang is found only through its namespace; xmlGetNoNsProp sees
  // just the unprefixed ones.
  xmlChar* value = space ? xmlGetNsProp(node, X(name), X(space)) : xmlGetNoNsProp(node, X(name));
  if (!value) return {};
  std::string out(reinterpret_cast<const char*>(value));
  // Both getters return an allocated copy that the caller must free.
  xmlFree(value);
  return out;
}

// The element's own text and character data, not what entity references
// would bring in.
std::string ownText(xmlNodePtr node) {
  std::string out;
  // One text may be split over several sibling nodes: "a<![CDATA[b]]>c" arrives as three and is
  // joined to "abc".
  for (xmlNodePtr child = node->children; child; child = child->next)
    if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content)
      out += reinterpret_cast<const char*>(child->content);
  return out;
}

struct DocumentFree {
  void operator()(xmlDocPtr doc) const { xmlFreeDoc(doc); }
};

MIMEType readType(xmlNodePtr element) {
  MIMEType type;
  type.name = attribute(element, "type");
  for (xmlNodePtr node = element->children; node; node = node->next) {
    if (isElement(node, "comment")) {
      const std::string language = attribute(node, "lang", reinterpret_cast<const char*>(XML_XML_NAMESPACE));
      // When a language, or the untranslated comment, occurs twice, the later element wins.
      if (language.empty()) type.comment = ownText(node);
      else type.translations[language] = ownText(node);
    } else if (isElement(node, "alias")) {
      if (std::string name = attribute(node, "type"); !name.empty()) type.aliases.push_back(std::move(name));
    } else if (isElement(node, "sub-class-of")) {
      if (std::string name = attribute(node, "type"); !name.empty()) type.parents.push_back(std::move(name));
    } else if (isElement(node, "glob")) {
      MIMEGlob glob;
      glob.pattern = attribute(node, "pattern");
      const std::string weight = attribute(node, "weight");
      int value = 0;
      // The whole attribute must be a number from 0 to 100: "80" gives 80, while "80x", "101" or
      // an absent weight keep the default of 50.
      const auto [end, problem] = std::from_chars(weight.data(), weight.data() + weight.size(), value);
      if (problem == std::errc() && end == weight.data() + weight.size() && value >= 0 && value <= 100)
        glob.weight = value;
      glob.caseSensitive = attribute(node, "case-sensitive") == "true";
      if (!glob.pattern.empty()) type.globs.push_back(std::move(glob));
    } else if (isElement(node, "generic-icon")) {
      type.genericIcon = attribute(node, "name");
    }
  }
  return type;
}

}  // namespace

namespace {

bool readTypes(std::string_view xml, std::vector<MIMEType>& types, std::string& error) {
  if (xml.size() > kMaxDatabaseBytes) {
    error = "the MIME database is larger than " + std::to_string(kMaxDatabaseBytes) + " bytes";
    return false;
  }
  // The size check above keeps the cast to int from overflowing. Without XML_PARSE_NOENT,
  // references to declared entities stay separate nodes, which ownText passes over.
  std::unique_ptr<xmlDoc, DocumentFree> doc(xmlReadMemory(xml.data(), int(xml.size()), "mime-database.xml", nullptr,
                                                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) {
    error = "the MIME database is not well-formed XML";
    return false;
  }
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  if (!isElement(root, "mime-info")) {
    error = "the MIME database's root is not a mime-info element";
    return false;
  }
  std::set<std::string> named;
  for (xmlNodePtr node = root->children; node; node = node->next) {
    if (!isElement(node, "mime-type")) continue;
    MIMEType type = readType(node);
    if (type.name.empty()) {
      error = "a mime-type of the MIME database has no type";
      return false;
    }
    // Only the copy used for comparison is folded, so "Text/Plain" after "text/plain" counts as a
    // duplicate while the stored name keeps its case.
    std::string folded = type.name;
    for (char& c : folded)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (!named.insert(folded).second) {
      error = "the MIME database names " + type.name + " twice";
      return false;
    }
    types.push_back(std::move(type));
  }
  return true;
}

}  // namespace

bool readMIMEDatabase(std::string_view xml, std::vector<MIMEType>& types, std::string& error) {
  types.clear();
  if (readTypes(xml, types, error)) return true;
  // Types read before the faulty element are already in the list and must not reach the caller.
  types.clear();
  return false;
}

}  // namespace qbtypesgen
