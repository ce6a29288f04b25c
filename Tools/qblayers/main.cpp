// qblayers: checks that no include of the Quaybell library or its platform
// layers reaches beyond its subsystem or layer (see QBLayersCheck.h).
#include "QBLayersCheck.h"

#include <cstdio>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qblayers <source tree>\n");
    return 2;
  }
  return qblayers::run(argv[1], std::cout);
}
