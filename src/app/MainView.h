// MainView.h - what the bridge needs of its window, whatever the front end.
#pragma once

#include <string>

/// The display side of the main window: a growing log of lines and a one-line status text.
///
/// Threading: both operations are called on the main thread only (the bridge hands lines
/// from worker threads over before it calls AppendLog), unless the view says that it
/// keeps its own order (AppendsOnAnyThread). An implementation never blocks and never
/// calls back into the bridge.
class TMainView {
public:
    virtual ~TMainView() = default;

    /// Adds one line at the end of the log. The text is a byte string; it may be empty.
    virtual void AppendLog(const std::string& ALine) = 0;
    /// True if AppendLog may be called from any thread, also while SetStatusLine runs on
    /// the main thread: a line then needs no trip through the main thread, which would
    /// have to be woken for it.
    virtual bool AppendsOnAnyThread() const noexcept { return false; }
    /// Makes AText the status bar's single text.
    virtual void SetStatusLine(const std::string& AText) = 0;
};
