// Linked into every fuzz target and benchmark on the static test library:
// installs the library's bodies when the program is loaded, as loading
// libQuaybell.so does (these programs' main is the fuzzer's or the benchmark
// library's, not ours).
#include "Quaybell/library/QBLibrary.h"

namespace {
__attribute__((constructor)) void installLibraryBodies() { Quaybell::Installation::installAllBodies(); }
}  // namespace
