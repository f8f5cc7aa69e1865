// ConsoleView.h - the main window's log and status line on standard output.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "app/MainView.h"

/// Prints the status line and every log line to a stream as they come, one line each,
/// flushed at once (so a service log or a pipe sees them without delay). Log lines come
/// from any thread: a stream needs no main thread, and each line is written whole. A
/// status text that repeats the line just written is not written again.
class TConsoleView : public TMainView {
public:
    /// AOut is not owned.
    explicit TConsoleView(std::FILE* AOut = stdout) : FOut(AOut) {}

    void AppendLog(const std::string& ALine) override;
    void SetStatusLine(const std::string& AText) override;
    bool AppendsOnAnyThread() const noexcept override { return true; }

private:
    void WriteLine(const std::string& AText);
    void WriteLocked(const std::string& AText);

    std::mutex FLock;  // held while a line is written; guards FLastLine
    std::FILE* FOut;
    std::string FLastLine;
};
