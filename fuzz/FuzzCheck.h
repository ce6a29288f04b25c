// FuzzCheck.h — the fuzz targets' assertion: names the condition that failed
// and its line, then stops the program as a finding.
#pragma once

#include <cstdio>

#define check(condition)                                                     \
  do {                                                                       \
    if (!(condition)) {                                                      \
      std::fprintf(stderr, "failed at line %d: %s\n", __LINE__, #condition); \
      __builtin_trap();                                                      \
    }                                                                        \
  } while (0)
