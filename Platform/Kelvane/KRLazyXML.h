// KRLazyXML.h — the functions of libxml2 that the XML property list reader
// calls, opened at their first use (Kelvane/KRLazyLibrary.h). Included
// instead of libxml2's headers.
#pragma once

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlversion.h>

#include "Kelvane/KRLazyLibrary.h"

// libxml2 2.14 changed the library's file name.
static_assert(LIBXML_VERSION < 21400, "KRLazyXML.h: libxml2 2.14 and later is libxml2.so.16");
#define KR_LIBXML2_LIBRARY "libxml2.so.2"

#define KR_LIBXML2_FUNCTIONS(X) \
  X(xmlCreateMemoryParserCtxt) \
  X(xmlCtxtUseOptions) \
  X(xmlFreeDoc) \
  X(xmlFreeParserCtxt) \
  X(xmlParseDocument) \
  X(xmlSetStructuredErrorFunc) \
  X(xmlStopParser) \
  X(__xmlStructuredError) \
  X(__xmlStructuredErrorContext)

namespace kr::lazy {

KR_LAZY_DECLARE_TABLE(LibXML2Functions, libxml2, KR_LIBXML2_FUNCTIONS)

}  // namespace kr::lazy

#ifndef KR_LAZY_NO_REDIRECT
#define xmlCreateMemoryParserCtxt (::kr::lazy::libxml2().xmlCreateMemoryParserCtxt)
#define xmlCtxtUseOptions (::kr::lazy::libxml2().xmlCtxtUseOptions)
#define xmlFreeDoc (::kr::lazy::libxml2().xmlFreeDoc)
#define xmlFreeParserCtxt (::kr::lazy::libxml2().xmlFreeParserCtxt)
#define xmlParseDocument (::kr::lazy::libxml2().xmlParseDocument)
#define xmlSetStructuredErrorFunc (::kr::lazy::libxml2().xmlSetStructuredErrorFunc)
#define xmlStopParser (::kr::lazy::libxml2().xmlStopParser)
#define __xmlStructuredError (::kr::lazy::libxml2().__xmlStructuredError)
#define __xmlStructuredErrorContext (::kr::lazy::libxml2().__xmlStructuredErrorContext)
#endif
