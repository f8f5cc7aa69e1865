#include "ui/console/ConsoleView.h"

void TConsoleView::AppendLog(const std::string& ALine) { WriteLine(ALine); }

void TConsoleView::SetStatusLine(const std::string& AText) {
    std::scoped_lock Guard(FLock);
    // A failure becomes the status text right after the log has shown it.
    if (AText != FLastLine) WriteLocked(AText);
}

void TConsoleView::WriteLine(const std::string& AText) {
    std::scoped_lock Guard(FLock);
    WriteLocked(AText);
}

void TConsoleView::WriteLocked(const std::string& AText) {
    FLastLine = AText;
    // The text may hold any byte; write it as it is rather than through a format.
    std::fwrite(AText.data(), 1, AText.size(), FOut);
    std::fputc('\n', FOut);
    std::fflush(FOut);
}
