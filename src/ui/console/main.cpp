// quorvel-console: the bridge without a window, for machines without a display and for
// running as a service. Reads no arguments; Options.ini comes from the working directory.
#include <cstdio>

#include "app/Base.h"
#include "platform/Exception.h"
#include "platform/MainThread.h"
#include "ui/CloseSignals.h"
#include "ui/console/ConsoleView.h"

namespace {

/// How long the loop waits for hand-overs before it looks for a close request again.
constexpr int PollMs = 50;

void ShowFailure(const std::string& AMessage) {
    std::fprintf(stderr, "%s\n", AMessage.c_str());
    std::fflush(stderr);
}

}  // namespace

int main() {
    InitMainThread();
    InstallCloseSignals();
    try {
        OpenSettings();
        TConsoleView View;
        TMainForm Form(View);
        MainForm = &Form;
        while (!CloseRequested()) {
            // As in a window's event loop, a failing hand-over is shown and the loop goes on.
            try {
                CheckSynchronize(PollMs);
            } catch (const Exception& E) {
                ShowFailure(E.Message());
            }
        }
        MainForm = nullptr;
    } catch (const Exception& E) {
        MainForm = nullptr;
        ShowFailure(E.Message());
    } catch (...) {
        MainForm = nullptr;
        ShowFailure("");
    }
    return 0;
}
