// Fuzzes the property-list reader with XML documents, then writes
// and reads back whatever parses.
#include "PropertyListFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return qbfuzz::fuzzPropertyList(data, size); }
