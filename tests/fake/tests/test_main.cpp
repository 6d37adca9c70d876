#include <cstdio>

#include <gtest/gtest.h>

#include "fake_v4l2.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Without interposition every test would talk to the real /dev and fail obscurely.
    if (!fake_v4l2_preloaded()) {
        std::fprintf(stderr,
                     "libfake_v4l2.so is not interposing: run with LD_PRELOAD (ctest does)\n");
        return 2;
    }
    return RUN_ALL_TESTS();
}
