#include "ui/qt/QtHandOverPump.h"

#include <mutex>

#include <QMessageBox>
#include <QMetaObject>
#include <QObject>
#include <QTimer>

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

constexpr int FallbackDrainMs = 100;

}  // namespace

/// The wake-up hook may run on any thread while the pump is being destroyed; it reaches
/// the context object only under Lock, and the pump clears Context under Lock first.
struct TQtHandOverPump::TShared {
    std::mutex Lock;  // guards Context
    QObject* Context = nullptr;
};

TQtHandOverPump::TQtHandOverPump() : FShared(std::make_shared<TShared>()) {
    auto* Context = new QObject();
    auto* Timer = new QTimer(Context);
    QObject::connect(Timer, &QTimer::timeout, Context, &Drain);
    Timer->start(FallbackDrainMs);
    FShared->Context = Context;
    SetMainThreadWakeup([Shared = FShared] {
        std::scoped_lock Guard(Shared->Lock);
        if (Shared->Context)
            QMetaObject::invokeMethod(Shared->Context, &Drain, Qt::QueuedConnection);
    });
}

TQtHandOverPump::~TQtHandOverPump() {
    SetMainThreadWakeup({});
    QObject* Context;
    {
        std::scoped_lock Guard(FShared->Lock);
        Context = FShared->Context;
        FShared->Context = nullptr;
    }
    delete Context;
}
