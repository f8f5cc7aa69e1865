// QtHandOverPump.h - runs the platform's main-thread hand-overs from the Qt event loop.
#pragma once

#include <memory>

class QObject;

/// While it exists, work that other threads hand to the main thread (Synchronize,
/// PostToMainThread) runs from Qt's event loop: every hand-over wakes the loop, which then
/// drains the queue. Without it a thread waiting in Synchronize (the Telnet reader does)
/// would wait forever.
///
/// The wake-up travels through the operating system (on POSIX a pipe watched by the loop),
/// not through the toolkit's own cross-thread events, so that no memory is handed between
/// threads outside the platform queue's lock.
///
/// Create on the main thread after the QApplication and destroy it before the application.
class TQtHandOverPump {
public:
    TQtHandOverPump();
    ~TQtHandOverPump();
    TQtHandOverPump(const TQtHandOverPump&) = delete;
    TQtHandOverPump& operator=(const TQtHandOverPump&) = delete;

private:
    struct TShared;
    /// Shared with the wake-up hook, which may still run on a worker after the pump is gone.
    std::shared_ptr<TShared> FShared;
    /// Watches the wake-up channel on the main thread.
    std::unique_ptr<QObject> FWatcher;
};
