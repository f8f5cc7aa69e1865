// quorvel: the bridge with its window. Reads no arguments; Options.ini comes from the
// working directory the program was started in.
#include <cstdio>

#include <QApplication>
#include <QMessageBox>

#include "app/Base.h"
#include "platform/Exception.h"
#include "platform/MainThread.h"
#include "platform/Thread.h"
#include "ui/CloseSignals.h"
#include "ui/qt/QtHandOverPump.h"
#include "ui/qt/QtMainWindow.h"

namespace {

void ShowFailure(const std::string& AMessage) {
    if (QApplication::instance()) {
        QMessageBox::critical(nullptr, QStringLiteral("Quorvel"), QString::fromLocal8Bit(AMessage.c_str()));
    } else {
        std::fprintf(stderr, "%s\n", AMessage.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const TThreadsEndedAtExit ThreadsEnded;
    InitMainThread();
    InstallCloseSignals();
    // The toolkit is given no arguments of ours to interpret: the program reads none.
    int QtArgc = argc > 0 ? 1 : 0;
    char* QtArgv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    try {
        OpenSettings();
        QApplication App(QtArgc, QtArgv);
        QApplication::setApplicationName(QStringLiteral("Quorvel"));
        try {
            TQtHandOverPump Pump;
            TQtMainWindow Window;
            TMainForm Form(Window);
            MainForm = &Form;
            Window.CenterOnScreen();
            Window.show();
            // SIGINT and SIGTERM close the window, which ends the loop as a user's close does.
            SetCloseHandler([&Window] { Window.close(); });
            QApplication::exec();
            SetCloseHandler({});
            MainForm = nullptr;
        } catch (const Exception& E) {
            MainForm = nullptr;
            ShowFailure(E.Message());
        } catch (...) {
            MainForm = nullptr;
            ShowFailure("");
        }
    } catch (const Exception& E) {
        ShowFailure(E.Message());
    } catch (...) {
        ShowFailure("");
    }
    return 0;
}
