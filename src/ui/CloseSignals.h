// CloseSignals.h - the operating system's requests to close the program.
#pragma once

#include <functional>

/// Turns the system's close requests (on POSIX: SIGINT and SIGTERM; on Windows the
/// console's Ctrl-C, Ctrl-Break and close) into a hand-over to the main thread, so that
/// closing runs the same orderly shutdown as closing the window, and a main loop that
/// sleeps until its next hand-over wakes for it. Also keeps a peer that went away from
/// killing the process through a broken pipe.
///
/// Call InstallCloseSignals on the main thread before any other thread is started: on POSIX
/// the requests are blocked in every thread (threads inherit the mask) and taken by a
/// thread of their own, so no worker's blocking call is ever interrupted by them.
void InstallCloseSignals();

/// True once a close request has arrived (it stays true). Any thread; never waits.
bool CloseRequested();

/// What the main thread runs when a close request arrives (a window closes itself with
/// it); none by default, the main loop then only wakes. Main thread; empty removes it.
void SetCloseHandler(std::function<void()> AHandler);

/// The platform's part: a close request has arrived. Any thread.
void NoteCloseRequest();
