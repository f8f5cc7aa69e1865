// The window front end under the offscreen platform: lines from worker threads reach the
// log in order and complete, and the platform's hand-overs keep running under Qt's loop.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QTextBlock>
#include <QTimer>

#include "app/LogHandOver.h"
#include "platform/MainThread.h"
#include "ui/qt/QtHandOverPump.h"
#include "ui/qt/QtMainWindow.h"

namespace {

// The tests run Qt's event loop on the test thread, which is also the thread that owns the
// widgets. One QApplication serves the whole suite, while each test builds its own window. Tests
// with workers also create a TQtHandOverPump, then turn the loop in RunLoopUntil until the
// workers' effects show up, and join the threads before asserting. The other tests call the window
// directly and inspect its child widgets, found by object name; LogLines turns the log back into a
// list of strings.
constexpr int DeadlineMs = 60000;  // only bounds a hang; ASan and TSan builds are slow

class QtFrontEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Qt picks its platform plugin while QApplication is constructed, so the variable has to
        // be set before that.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps references to argc and argv for its whole life, so these are static
        // rather than locals of this function.
        static int Argc = 1;
        static char Name[] = "test_ui";
        static char* Argv[] = {Name, nullptr};
        App = std::make_unique<QApplication>(Argc, Argv);
    }
    static void TearDownTestSuite() { App.reset(); }

    /// Runs Qt's event loop until Done() holds or the deadline passes; true if it held.
    static bool RunLoopUntil(const std::function<bool()>& Done) {
        QElapsedTimer Clock;
        Clock.start();
        // Done() is tested before the clock, so a condition that comes true in the last round
        // still counts as success.
        while (!Done()) {
            if (Clock.elapsed() > DeadlineMs) return false;
            QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        }
        return true;
    }

    static QStringList LogLines(TQtMainWindow& Window) {
        auto* Memo = Window.findChild<QPlainTextEdit*>(QStringLiteral("Memo"));
        QStringList Lines;
        // A QTextDocument has at least one block, so an empty log yields one empty string, not an
        // empty list.
        for (QTextBlock B = Memo->document()->begin(); B.isValid(); B = B.next()) Lines << B.text();
        return Lines;
    }

    static std::unique_ptr<QApplication> App;
};

std::unique_ptr<QApplication> QtFrontEnd::App;

TEST_F(QtFrontEnd, LinesFromEightWorkerThreadsArriveEachInOrderNoneLost) {
    constexpr int Threads = 8;
    // The 8 * 400 = 3200 lines must fit within TQtMainWindow::MaxLogLines; otherwise the oldest
    // would be dropped and the count below never reached.
    constexpr int PerThread = 400;
    TQtHandOverPump Pump;
    TQtMainWindow Window;
    Window.show();
    TLogHandOver Log(Window);

    std::atomic<int> Finished{0};
    std::vector<std::thread> Workers;
    for (int T = 0; T < Threads; ++T)
        Workers.emplace_back([&, T] {
            for (int I = 0; I < PerThread; ++I) Log.Append("t" + std::to_string(T) + " " + std::to_string(I));
            ++Finished;
        });
    auto* Memo = Window.findChild<QPlainTextEdit*>(QStringLiteral("Memo"));
    // The first append fills the empty document's first block; every later one adds one.
    const bool Arrived = RunLoopUntil([&] {
        // Finished alone is not enough: it says that the Append calls have returned, not that
        // their lines have reached the widget.
        return Finished == Threads && Memo->document()->blockCount() >= Threads * PerThread &&
               !Memo->document()->firstBlock().text().isEmpty();
    });
    // Join before the assertion: a failed ASSERT returns from the test, and destroying a joinable
    // std::thread terminates the program.
    for (auto& W : Workers) W.join();
    ASSERT_TRUE(Arrived) << "log holds " << Memo->document()->blockCount() << " lines";

    std::map<int, std::vector<int>> Seen;
    const QStringList Lines = LogLines(Window);
    ASSERT_EQ(Threads * PerThread, Lines.size());
    for (const QString& Line : Lines) {
        const QStringList Parts = Line.split(' ');
        ASSERT_EQ(2, Parts.size()) << Line.toStdString();
        // "t3 17" splits into "t3" and "17"; mid(1) drops the "t", so 17 is added to Seen[3].
        Seen[Parts[0].mid(1).toInt()].push_back(Parts[1].toInt());
    }
    ASSERT_EQ(static_cast<size_t>(Threads), Seen.size());
    for (const auto& [T, Numbers] : Seen) {
        ASSERT_EQ(static_cast<size_t>(PerThread), Numbers.size()) << "thread " << T;
        // Lines of different threads may interleave freely; within one thread the I-th number must
        // be I, which exposes swaps and duplicates.
        for (int I = 0; I < PerThread; ++I) ASSERT_EQ(I, Numbers[I]) << "thread " << T << " out of order";
    }
}

TEST_F(QtFrontEnd, SynchronizeFromWorkerRunsOnTheQtMainThread) {
    TQtHandOverPump Pump;
    std::atomic<int> OnMain{0};
    std::atomic<bool> Done{false};
    std::thread Worker([&] {
        for (int I = 0; I < 50; ++I)
            Synchronize([&] {
                // Counts only calls that run on the main thread, so a single one run elsewhere
                // would leave 49 instead of 50.
                if (IsMainThread()) ++OnMain;
            });
        Done = true;
    });
    const bool Finished = RunLoopUntil([&] { return Done.load(); });
    // After a timeout the worker may still be blocked in Synchronize, and the join below would
    // then hang.
    if (!Finished) CancelSynchronize(nullptr);
    Worker.join();
    ASSERT_TRUE(Finished) << "a worker waiting in Synchronize was never served";
    EXPECT_EQ(50, OnMain.load());
}

TEST_F(QtFrontEnd, WindowShowsCaptionStatusLineAndOpensCentred) {
    TQtMainWindow Window;
    Window.SetStatusLine("How to use: GET http://ip_or_domain:8080/make_call=+79998877666");
    Window.AppendLog("WEB server start on 8080 port");
    Window.CenterOnScreen();
    Window.show();

    EXPECT_EQ(QStringLiteral("HTTP -> Telnet -> PhonerLite"), Window.windowTitle());
    auto* Bar = Window.findChild<QStatusBar*>(QStringLiteral("StatusBar"));
    ASSERT_NE(nullptr, Bar);
    auto* Text = Bar->findChild<QLabel*>();
    ASSERT_NE(nullptr, Text);
    EXPECT_EQ(QStringLiteral("How to use: GET http://ip_or_domain:8080/make_call=+79998877666"), Text->text());
    EXPECT_EQ(QStringList{QStringLiteral("WEB server start on 8080 port")}, LogLines(Window));

    // The log sits above the status bar and takes the rest of the client area.
    auto* Memo = Window.findChild<QPlainTextEdit*>(QStringLiteral("Memo"));
    EXPECT_LE(Memo->geometry().bottom(), Bar->geometry().top());
    const QSize Before = Memo->size();
    // Larger in both directions than the 444 by 194 the window opens with, so the log has to grow
    // both ways.
    Window.resize(600, 400);
    QApplication::processEvents();
    EXPECT_GT(Memo->width(), Before.width());
    EXPECT_GT(Memo->height(), Before.height());
}

TEST_F(QtFrontEnd, LogIsReadOnlyScrollsAndKeepsTheLatestLines) {
    TQtMainWindow Window;
    const int Total = TQtMainWindow::MaxLogLines + 25;
    for (int I = 1; I <= Total; ++I) Window.AppendLog("line " + std::to_string(I));
    QApplication::processEvents();

    auto* Memo = Window.findChild<QPlainTextEdit*>(QStringLiteral("Memo"));
    ASSERT_NE(nullptr, Memo);
    EXPECT_TRUE(Memo->isReadOnly());
    const QStringList Lines = LogLines(Window);
    ASSERT_EQ(TQtMainWindow::MaxLogLines, Lines.size());
    EXPECT_EQ(QStringLiteral("line 26"), Lines.front());
    EXPECT_EQ(QString::fromStdString("line " + std::to_string(Total)), Lines.back());
    // More lines than the pane shows: it scrolls.
    EXPECT_EQ(Qt::ScrollBarAsNeeded, Memo->verticalScrollBarPolicy());
    EXPECT_GT(Memo->verticalScrollBar()->maximum(), 0);
}

TEST_F(QtFrontEnd, CentredOnTheScreen) {
    TQtMainWindow Window;
    Window.CenterOnScreen();
    const QRect Screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(QSize(444, 194), Window.size());
    // QRect::center() rounds to whole pixels, so one pixel of difference is allowed. On a screen
    // 801 wide the centre is 400, while a 444 wide window at x = 178 has its centre at 399.
    EXPECT_LE(std::abs(Window.geometry().center().x() - Screen.center().x()), 1);
    EXPECT_LE(std::abs(Window.geometry().center().y() - Screen.center().y()), 1);
}

}  // namespace
