#include <gtest/gtest.h>

#include "platform/MainThread.h"
#include "platform/Thread.h"

// Tests that hand work to the main thread need the gtest thread to be it.
int main(int argc, char** argv) {
    const TThreadsEndedAtExit ThreadsEnded;
    InitMainThread();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
