// quorvel-console: the bridge without a window, for machines without a display and for
// running as a service. Options.ini comes from the working directory; the only arguments
// are --help and --version.
#include <cstdio>
#include <string>

#include "app/Base.h"
#include "platform/Exception.h"
#include "platform/MainThread.h"
#include "platform/SysUtils.h"
#include "platform/Thread.h"
#include "ui/CloseSignals.h"
#include "ui/Version.h"
#include "ui/console/ConsoleView.h"

namespace {

/// The exit code when the HTTP server cannot listen (or the settings cannot be read).
constexpr int NotListening = 1;

void ShowFailure(const std::string& AMessage) {
    std::fprintf(stderr, "%s\n", AMessage.c_str());
    std::fflush(stderr);
}

void ShowHelp() {
    // Where the settings come from is the first thing a service's owner needs to know.
    std::printf(
        "Usage: quorvel-console [--help | --version]\n"
        "Places calls through the PhonerLite softphone for HTTP requests, without a window.\n"
        "Reads its settings from Options.ini in the directory it is started in\n"
        "(now %s); a missing file or key gives the default.\n"
        "Ends with exit code 1 when the HTTP server cannot listen or the settings file\n"
        "cannot be read; the log says why.\n"
        "Log lines go to standard output; [Log] File also appends them to a file.\n"
        "Ctrl-C or SIGTERM ends it in order.\n",
        (GetCurrentDir() + PathDelim() + "Options.ini").c_str());
}

/// Handles the arguments; -1 when the bridge is to run, else the exit code.
int Arguments(int argc, char** argv) {
    if (argc < 2) return -1;
    const std::string Argument = argv[1];
    if (argc == 2 && Argument == "--version") {
        std::printf("quorvel-console %s\n", QV_VERSION);
        return 0;
    }
    if (argc == 2 && (Argument == "--help" || Argument == "-h")) {
        ShowHelp();
        return 0;
    }
    std::fprintf(stderr, "quorvel-console: unknown argument '%s'\nTry 'quorvel-console --help'.\n",
                 argc == 2 ? Argument.c_str() : argv[2]);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (const int Code = Arguments(argc, argv); Code >= 0) return Code;
    const TThreadsEndedAtExit ThreadsEnded;
    InitMainThread();
    InstallCloseSignals();
    try {
        OpenSettings();
        TConsoleView View;
        TMainForm Form(View);
        MainForm = &Form;
        // A service that serves nothing must say so to whatever started it: the log has
        // said why, and a supervisor restarts or reports it.
        if (!Form.Listening()) {
            MainForm = nullptr;
            return NotListening;
        }
        // Asleep until the next hand-over; a close request is one.
        while (!CloseRequested()) {
            // As in a window's event loop, a failing hand-over is shown and the loop goes on.
            try {
                CheckSynchronize(-1);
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
