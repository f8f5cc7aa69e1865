#include <gtest/gtest.h>

#include "platform/MainThread.h"

// Tests that hand work to the main thread need the gtest thread to be it.
int main(int argc, char** argv) {
    InitMainThread();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
