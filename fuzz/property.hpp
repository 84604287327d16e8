// The fuzz targets' one way to report a broken property: say which, then abort, so that libFuzzer
// and the replay driver both stop on the input and keep it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace tarnwick::fuzz {

inline void require(bool holds, const char* property) {
    if (holds) return;
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
}

}  // namespace tarnwick::fuzz
