// CloseSignals.h - the operating system's requests to close the program.
#pragma once

/// Turns the system's close requests (on POSIX: SIGINT and SIGTERM) into something the
/// main loop polls, so that closing runs the same orderly shutdown as closing the window.
/// Also keeps a peer that went away from killing the process through a broken pipe.
///
/// Call InstallCloseSignals on the main thread before any other thread is started: on POSIX
/// the requests are blocked in every thread (threads inherit the mask) and collected only
/// by CloseRequested, so no worker's blocking call is ever interrupted by them.
void InstallCloseSignals();

/// True once a close request has arrived (it stays true). Main thread; never waits.
bool CloseRequested();
