// Included by every fuzzer once: the library is initialised before the first input, as in a
// program that uses it, so every class of the library can be created from the data.
#ifndef QZ_FUZZ_INIT_H
#define QZ_FUZZ_INIT_H

#include <cstdlib>

#include "Private/Source/qz_init.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!__QZ_INITIALIZATION_FUNCTION_qztypes__()) {
        std::abort();
    }
    return 0;
}

#endif
