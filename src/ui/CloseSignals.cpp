// CloseSignals.cpp - a close request as a hand-over to the main thread.
#include "ui/CloseSignals.h"

#include <atomic>
#include <utility>

#include "platform/MainThread.h"

namespace {

std::atomic<bool> GCloseSeen{false};
std::function<void()> GCloseHandler;  // main thread only

}  // namespace

bool CloseRequested() { return GCloseSeen.load(); }

void SetCloseHandler(std::function<void()> AHandler) { GCloseHandler = std::move(AHandler); }

void NoteCloseRequest() {
    if (GCloseSeen.exchange(true)) return;
    PostToMainThread([] {
        if (GCloseHandler) GCloseHandler();
    });
}
