#include "ui/qt/QtHandOverPump.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <QMessageBox>
#include <QSocketNotifier>

#include "platform/Exception.h"
#include "platform/MainThread.h"

namespace {

/// Runs what is queued; a failing hand-over is shown, as the event loop shows failures of
/// event handlers, and the loop goes on.
void Drain() {
    try {
        CheckSynchronize(0);
    } catch (const Exception& E) {
        QMessageBox::critical(nullptr, QStringLiteral("Quorvel"), QString::fromLocal8Bit(E.Message().c_str()));
    } catch (...) {
        QMessageBox::critical(nullptr, QStringLiteral("Quorvel"), QString());
    }
}

}  // namespace

/// The pipe outlives the pump for as long as a worker still holds the hook: the worker
/// copied the hook (and this object with it) before calling it.
struct TQtHandOverPump::TShared {
    int ReadEnd = -1;
    int WriteEnd = -1;

    ~TShared() {
        if (ReadEnd >= 0) ::close(ReadEnd);
        if (WriteEnd >= 0) ::close(WriteEnd);
    }

    /// Any thread. A full pipe already holds a pending wake-up, so a failed write is fine.
    void Wake() const {
        const char Byte = 1;
        [[maybe_unused]] const ssize_t N = ::write(WriteEnd, &Byte, 1);
    }

    /// Main thread: empties the pipe so that the next hand-over wakes the loop again.
    void Consume() const {
        char Buf[256];
        while (::read(ReadEnd, Buf, sizeof Buf) > 0) {
        }
    }
};

TQtHandOverPump::TQtHandOverPump() : FShared(std::make_shared<TShared>()) {
    int Ends[2];
    if (::pipe2(Ends, O_NONBLOCK | O_CLOEXEC) != 0)
        throw Exception("Cannot create the main thread's wake-up pipe.");
    FShared->ReadEnd = Ends[0];
    FShared->WriteEnd = Ends[1];

    auto* Watcher = new QSocketNotifier(FShared->ReadEnd, QSocketNotifier::Read);
    FWatcher.reset(Watcher);
    QObject::connect(Watcher, &QSocketNotifier::activated, Watcher, [Shared = FShared] {
        Shared->Consume();
        Drain();
    });
    SetMainThreadWakeup([Shared = FShared] { Shared->Wake(); });
    // Whatever was queued before the hook existed.
    FShared->Wake();
}

TQtHandOverPump::~TQtHandOverPump() {
    SetMainThreadWakeup({});
    FWatcher.reset();
}
