// A plain client of the library: a program that links libQuaybell.so and
// nothing of ours besides. It prints the contract entries the library leaves
// at their absent bodies in such a process, one a line.
#include "Quaybell/library/QBLibrary.h"

int main() {
  _QBPrintAbsentContractEntries();
  return 0;
}
