// qbrawstatuses: checks that no status of the Quaybell library is written as
// a raw negative literal outside QBErrors.h (see QBRawStatusCheck.h).
#include "QBRawStatusCheck.h"

#include <cstdio>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qbrawstatuses <source tree>\n");
    return 2;
  }
  return qblayers::runRawStatuses(argv[1], std::cout);
}
