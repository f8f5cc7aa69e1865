#include "ui/console/ConsoleView.h"

void TConsoleView::AppendLog(const std::string& ALine) { WriteLine(ALine); }

void TConsoleView::SetStatusLine(const std::string& AText) { WriteLine(AText); }

void TConsoleView::WriteLine(const std::string& AText) {
    std::scoped_lock Guard(FLock);
    // The text may hold any byte; write it as it is rather than through a format.
    std::fwrite(AText.data(), 1, AText.size(), FOut);
    std::fputc('\n', FOut);
    std::fflush(FOut);
}
