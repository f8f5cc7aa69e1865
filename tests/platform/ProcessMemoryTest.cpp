#include "platform/ProcessMemory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

namespace {

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
/// Resident pages of this process, in KiB.
long ResidentKiB() {
    long Size = 0, Resident = 0;
    std::ifstream("/proc/self/statm") >> Size >> Resident;
    return Resident * 4;
}

TEST(ProcessMemoryTest, WhatAFinishedThreadFreedLeavesTheProcess) {
    // Blocks a thread allocated and freed stay resident in its arena below the block it
    // kept, as the blocks of a burst of connections do below a long-lived one.
    constexpr int Blocks = 40000;
    constexpr int BlockSize = 256;
    char* Kept = nullptr;
    std::thread([&Kept] {
        std::vector<char*> Burst;
        Burst.reserve(Blocks);
        for (int i = 0; i < Blocks; ++i) {
            Burst.push_back(new char[BlockSize]);
            Burst.back()[0] = static_cast<char>(i);
        }
        Kept = new char[BlockSize];
        for (char* Block : Burst) delete[] Block;
    }).join();
    const long Before = ResidentKiB();
    ReturnFreedMemory();
    const long After = ResidentKiB();
    delete[] Kept;
    // About 10 MiB was freed; at least 4 MiB of it must be gone.
    EXPECT_GT(Before - After, 4096) << "resident before " << Before << " KiB, after " << After << " KiB";
}
#endif

}  // namespace
