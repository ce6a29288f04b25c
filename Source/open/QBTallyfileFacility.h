// QBTallyfileFacility.h — the shared file-list facility that keeps the
// recent items, opened once per process from its place under the platform
// root, and the look-up of its functions and constants (each once).
#pragma once

#include <dlfcn.h>

#include "base/QBTrustedLibrary.h"

namespace Quaybell::Open {

inline void* tallyfileFacility() {
  static void* const handle = Quaybell::openTrustedLibraryLogged(
      "/System/Library/Frameworks/Stratabase.framework/Frameworks/Tallyfile.framework/Tallyfile", RTLD_NOW | RTLD_LOCAL);
  return handle;
}

template <class Pointer>
using TallyfileSymbol = Quaybell::LibrarySymbol<Pointer, &tallyfileFacility>;

}  // namespace Quaybell::Open
