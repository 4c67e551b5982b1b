#pragma once

#include <cstdio>
#include <cstdlib>

// A property that a fuzz input broke: report it and abort, so that libFuzzer
// keeps the input and the corpus driver prints it.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)
