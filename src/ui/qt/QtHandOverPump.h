// QtHandOverPump.h - runs the platform's main-thread hand-overs from the Qt event loop.
#pragma once

#include <memory>

/// While it exists, work that other threads hand to the main thread (Synchronize,
/// PostToMainThread) runs from Qt's event loop: every hand-over wakes the loop through a
/// queued call, and a slow timer drains the queue as well in case a wake-up is missed.
/// Without it a thread waiting in Synchronize (the Telnet reader does) would wait forever.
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
    std::shared_ptr<TShared> FShared;
};
