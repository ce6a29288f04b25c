// FuzzCheck.h — the check of the fuzz targets that test properties: a
// condition that does not hold says which one it was and where, then stops
// the run (a finding).
#pragma once

#include <cstdio>

#define check(condition)                                                    \
  do {                                                                       \
    if (!(condition)) {                                                      \
      std::fprintf(stderr, "failed at line %d: %s\n", __LINE__, #condition); \
      __builtin_trap();                                                      \
    }                                                                        \
  } while (0)
