// QtMainWindow.h - the bridge's window: a growing log above a one-line status bar.
#pragma once

#include <QMainWindow>

#include "app/MainView.h"

class QLabel;
class QPlainTextEdit;

/// The main window of the Qt front end. Caption "HTTP -> Telnet -> PhonerLite", about
/// 444 x 194 pixels, centred on the screen when shown. The log pane (object name "Memo")
/// fills the client area and grows with the window, is read-only, scrolls and keeps the
/// last MaxLogLines lines; the status bar (object name
/// "StatusBar") shows one text.
///
/// Threading: Qt's main thread only (the bridge hands lines over before it appends).
class TQtMainWindow : public QMainWindow, public TMainView {
public:
    /// Lines the log pane keeps; older ones leave it as new ones come.
    static constexpr int MaxLogLines = 10000;

    TQtMainWindow();

    void AppendLog(const std::string& ALine) override;
    void SetStatusLine(const std::string& AText) override;

    /// Places the window in the middle of the screen it is on (or the primary one).
    void CenterOnScreen();

private:
    QPlainTextEdit* FMemo;  // owned by the window (Qt parent)
    QLabel* FStatusText;    // owned by the status bar (Qt parent)
};
