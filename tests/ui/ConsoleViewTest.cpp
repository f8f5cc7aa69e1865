// The console's log: lines from the serving threads go straight to the stream.
#include "ui/console/ConsoleView.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PeerProcess.h"
#include "app/LogHandOver.h"

namespace {

// Checks that log lines written from several threads at once reach the stream whole and in each
// thread's order. Workers append numbered lines through the hand-over while the main thread writes
// numbered status lines to the view. After the joins, ReadLines splits the temporary file at its
// line ends, and the test compares each line with the next number due from its writer.
std::vector<std::string> ReadLines(std::FILE* AFile) {
    std::rewind(AFile);
    std::vector<std::string> Lines;
    std::string Line;
    // C stays an int so that a 0xFF byte isn't taken for EOF.
    for (int C = std::fgetc(AFile); C != EOF; C = std::fgetc(AFile)) {
        if (C == '\n') {
            Lines.push_back(Line);
            Line.clear();
        } else {
            Line += static_cast<char>(C);
        }
    }
    EXPECT_TRUE(Line.empty()) << "a line without its end: " << Line;
    return Lines;
}

TEST(ConsoleView, LinesFromManyThreadsStayWholeAndInTheirOrder) {
    constexpr int Threads = 6;
    constexpr int PerThread = 400;
    // A file of our own folder: the Windows runtime's tmpfile fails now and then while
    // other test programs make theirs.
    const TTempDir Dir;
    const std::string Path = Dir.WriteFile("console.log", "");
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> File(std::fopen(Path.c_str(), "w+b"), &std::fclose);
    ASSERT_NE(nullptr, File);
    TConsoleView View(File.get());
    TLogHandOver Log(View);

    // Long lines, so that a line written in pieces would show.
    const std::string Padding(300, 'x');
    std::vector<std::thread> Workers;
    for (int T = 0; T < Threads; ++T)
        Workers.emplace_back([&, T] {
            for (int I = 0; I < PerThread; ++I)
                Log.Append(std::to_string(T) + ":" + std::to_string(I) + ":" + Padding);
        });
    for (int I = 0; I < 200; ++I) View.SetStatusLine("status " + std::to_string(I));
    for (auto& W : Workers) W.join();
    // No main-thread pump ran: every line is in the stream already.
    const std::vector<std::string> Lines = ReadLines(File.get());

    ASSERT_EQ(static_cast<size_t>(Threads * PerThread + 200), Lines.size());
    std::map<int, int> Next;
    int Status = 0;
    for (const std::string& Line : Lines) {
        if (Line.rfind("status ", 0) == 0) {
            EXPECT_EQ("status " + std::to_string(Status++), Line);
            continue;
        }
        const size_t First = Line.find(':');
        const size_t Second = Line.find(':', First + 1);
        ASSERT_NE(std::string::npos, Second) << Line;
        EXPECT_EQ(Padding, Line.substr(Second + 1));
        const int T = std::stoi(Line.substr(0, First));
        EXPECT_EQ(Next[T]++, std::stoi(Line.substr(First + 1, Second - First - 1))) << Line;
    }
}

}  // namespace
