// Base.h - the main window's logic: settings, start-up, the call bridge.
#pragma once

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/CallAccess.h"
#include "app/CallOutcome.h"
#include "app/DialRules.h"
#include "app/FailedAttempts.h"
#include "app/LogFile.h"
#include "app/LogHandOver.h"
#include "app/OriginPolicy.h"
#include "app/SessionGuard.h"

class TIniFile;
class TIdTelnet;
class TIdHTTPServer;
class TIdThreadMgrPool;
class TIdPeerThread;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;
class TMainView;

/// The settings reader on "Options.ini" in the working directory the program was started
/// in. Opened once by the program entry (OpenSettings) before any window exists; lives
/// until the process ends. Each read consults the file at that moment.
extern std::unique_ptr<TIniFile> Settings;
/// Pause after each of the first three command lines of a call, in milliseconds. Set once
/// while the main window is constructed, read by every call.
extern uint32_t TelnetDelay;

/// Opens Settings on the current working directory's "Options.ini" (never creates it).
void OpenSettings();

/// The main window: owns the Telnet client and the HTTP server, reads the settings while
/// it is constructed, switches the server on and serves call requests. It shows its log
/// and status text only through the view it is given, so every front end runs the same
/// logic.
///
/// Threading: construction, destruction and SetStatusLine run on the main thread, which
/// must keep pumping the platform's hand-over queue (CheckSynchronize) while the form
/// lives. AppendLog may be called from any thread. IdHTTPServerCommandGet runs on the
/// server's peer threads, several at once.
class TMainForm {
public:
    /// Reads the settings from Settings (which must be open) and starts the server.
    /// AView is not owned and must outlive the form.
    explicit TMainForm(TMainView& AView);
    /// Cuts short any call in its pauses, switches the server off (waiting for its peer
    /// threads), destroys the Telnet client, then delivers the lines still queued.
    ~TMainForm();
    TMainForm(const TMainForm&) = delete;
    TMainForm& operator=(const TMainForm&) = delete;

    /// Whether the HTTP server listens. When it does not, the log and the status line say
    /// why, and the front end decides what becomes of the program.
    bool Listening() const noexcept { return FStartFailure.empty(); }
    /// Why the server does not listen (the line the log shows); empty while it does.
    const std::string& StartFailure() const noexcept { return FStartFailure; }
    /// The server's port is held by a program that answers as Quorvel does: this is a
    /// second start.
    bool AlreadyRunning() const noexcept { return FAlreadyRunning; }

    /// Thread safe; lines from another thread are handed to the main thread in order.
    void AppendLog(const std::string& ALine);
    /// Main thread.
    void SetStatusLine(const std::string& AText);

    /// The call bridge; OnCommandGet of IdHTTPServer. Peer threads.
    void IdHTTPServerCommandGet(TIdPeerThread* AThread, TIdHTTPRequestInfo& RequestInfo,
                                TIdHTTPResponseInfo& ResponseInfo);
    /// OnCommandOther of IdHTTPServer: answers a browser's preflight from an allowed
    /// origin; every other request of these methods is dropped unanswered. Peer threads.
    void IdHTTPServerCommandOther(TIdPeerThread* Thread, const std::string& asCommand,
                                  const std::string& asData, const std::string& asVersion);
    /// Opens the Telnet session and writes the four command lines; every failure of the
    /// family becomes one log line, which the outcome carries. Raises nothing of the
    /// family.
    TCallOutcome PlaceCall(std::string ANumber);
    /// OnDisconnect of IdHTTPServer: AThread's connection has ended, with the answer to
    /// its call written (or no longer wanted). Peer threads.
    void IdHTTPServerDisconnect(TIdPeerThread* AThread);
    /// OnDataAvailable of IdTelnet: what the softphone prints is not used.
    void IdTelnetDataAvailable(const std::string& Buffer);

private:
    /// Waits AMs milliseconds unless the form is being destroyed; false when cut short.
    bool Pause(uint32_t AMs);
    /// Whether a call request is turned away before its number is looked at (another
    /// site's page, a locked-out address, wrong credentials); then the answer is set and
    /// the refusal logged.
    bool RefusedCaller(const TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo,
                       const TOriginJudgement& AJudgement);
    bool IsClosing();
    /// An integer setting; a value that does not convert (or is below AMinimum) gives
    /// ADefault and a line for the start-up log.
    int ReadNumber(const char* ASection, const char* AKey, int ADefault, int AMinimum = INT32_MIN);
    /// Reads the settings, logs what was read and switches the server on.
    void Start();
    /// Switches the server on with its binding; the failure's line when it cannot listen.
    std::string Listen(const std::string& ABindAddress);
    /// The server is not started: the log and the status line say why.
    void NotStarted(const std::string& ALine);

    // The view and the log come first so that they outlive the components even when the
    // constructor fails half-way.
    TMainView& FView;
    TLogHandOver FLog;
    /// [Log] File; null when the key is missing or empty. Every log line goes there too.
    std::unique_ptr<TLogFile> FLogFile;

    std::mutex FClosingLock;  // guards FClosing and FAnswersDue
    std::condition_variable FClosingSignal;
    bool FClosing = false;
    /// The connections of calls whose answer has not been written yet; compared only.
    std::set<const TIdPeerThread*> FAnswersDue;

    /// What reading the settings found worth saying, logged once the status line is set.
    std::vector<std::string> FSettingsNotes;
    std::string FStartFailure;
    bool FAlreadyRunning = false;

    /// [HTTP] User and Password; read at construction.
    TCallAccess FAccess;
    /// [HTTP] AllowOrigin and AllowHost; read at construction.
    TOriginPolicy FOrigins;
    /// Wrong or missing credentials per caller address.
    TFailedAttempts FFailedAttempts;

    /// The HTTP server's thread manager; declared before the server so that it outlives
    /// the server's peer threads.
    std::unique_ptr<TIdThreadMgrPool> FPeerThreadPool;

public:
    // Declared in this order on purpose: the server goes first when the form is destroyed,
    // because its peer threads use the Telnet client.
    std::unique_ptr<TIdTelnet> IdTelnet;

private:
    // Between the two on purpose: it watches the Telnet client, and the server's peer
    // threads report to it until the server is gone.
    std::unique_ptr<TSessionGuard> FSessionGuard;

public:
    std::unique_ptr<TIdHTTPServer> IdHTTPServer;
};

/// The one main window of the process while it exists (set by the program entry).
extern TMainForm* MainForm;
