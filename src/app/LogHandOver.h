// LogHandOver.h - brings log lines from any thread to the view on the main thread.
#pragma once

#include <memory>
#include <string>

class TMainView;

/// Appends log lines to a view from any thread without touching the view off the main
/// thread. A line appended on the main thread goes to the view at once; a line from
/// another thread is queued to the main thread (PostToMainThread) and appended when the
/// main thread drains its hand-over queue. The queue is one FIFO, so each thread's lines
/// keep their order and none is lost while the view is attached. A view that appends on
/// any thread (TMainView::AppendsOnAnyThread) gets every line at once, on the thread that
/// logs it.
///
/// Lifetime: queued lines hold the shared target, not the view or this object, so a line
/// still queued after Detach (or after this object is gone) is dropped instead of reaching
/// a destroyed view; Detach waits for a line being appended on another thread. Attach,
/// Detach and the destructor run on the main thread.
class TLogHandOver {
public:
    /// AView is not owned; it must outlive this object or be detached first.
    explicit TLogHandOver(TMainView& AView);
    ~TLogHandOver();
    TLogHandOver(const TLogHandOver&) = delete;
    TLogHandOver& operator=(const TLogHandOver&) = delete;

    /// Thread safe.
    void Append(const std::string& ALine);
    /// Runs the lines already queued to the main thread, then stops delivering. Main thread.
    void Detach();

private:
    struct TTarget;
    std::shared_ptr<TTarget> FTarget;
};
