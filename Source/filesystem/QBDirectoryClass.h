// QBDirectoryClass.h — the engine's side of directory classes: the rules over
// a URL with the two facts they take from elsewhere, and the names a dump
// prints.
#pragma once

#include <string>

#include "Quaybell/filesystem/QBDirectoryClass.h"

namespace Quaybell {

// The class of the item at the file URL: onLocalVolume is whether the item is
// on a local volume, internalBuild whether this is an internal build (the
// rules of "/OrvaneInternal" apply only then). A URL without a file path, or
// an item that does not exist, lies in no folder: 255 (or 255 anyway when not
// local).
QBDirectoryClass directoryClassForURL(KRURLRef url, bool onLocalVolume, bool internalBuild);

// The name a dump prints for the class: its folder ("/Applications", …,
// "ROSP-controlled"), or "Other (<value>)".
std::string directoryClassDumpName(QBDirectoryClass directoryClass);

}  // namespace Quaybell
