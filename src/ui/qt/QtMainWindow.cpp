#include "ui/qt/QtMainWindow.h"

#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>

namespace {

/// Log texts are bytes in the system's 8-bit encoding.
QString FromBytes(const std::string& AText) {
    return QString::fromLocal8Bit(AText.data(), static_cast<qsizetype>(AText.size()));
}

}  // namespace

TQtMainWindow::TQtMainWindow() : FMemo(new QPlainTextEdit(this)), FStatusText(new QLabel(this)) {
    setWindowTitle(QStringLiteral("HTTP -> Telnet -> PhonerLite"));
    // A small font, so that the usage line fits the status bar of a window this size.
    QFont Small = font();
    Small.setPointSize(8);
    setFont(Small);
    resize(444, 194);

    FMemo->setObjectName(QStringLiteral("Memo"));
    FMemo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // A record of what happened: read, selected and copied, never edited. The window keeps
    // the latest lines only (a log file keeps them all), so that a bridge running for
    // months does not grow without bound.
    FMemo->setReadOnly(true);
    FMemo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    FMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    FMemo->setMaximumBlockCount(MaxLogLines);
    setCentralWidget(FMemo);

    statusBar()->setObjectName(QStringLiteral("StatusBar"));
    statusBar()->setSizeGripEnabled(true);
    // A permanent label: transient messages (tool tips and the like) never hide the usage.
    statusBar()->addWidget(FStatusText, 1);
}

void TQtMainWindow::AppendLog(const std::string& ALine) { FMemo->appendPlainText(FromBytes(ALine)); }

void TQtMainWindow::SetStatusLine(const std::string& AText) { FStatusText->setText(FromBytes(AText)); }

void TQtMainWindow::CenterOnScreen() {
    QScreen* Screen = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!Screen) return;
    setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), Screen->availableGeometry()));
}
