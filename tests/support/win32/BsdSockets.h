// BsdSockets.h - the BSD socket calls the tests' own peers and clients make, on Windows.
//
// The Windows test programs compile the same peer code as the Linux ones. This header
// (reached through the POSIX header names beside it, which only the Windows test build
// puts on its include path) gives that code the BSD names over Windows Sockets 2:
// descriptors stay ints, poll and the option calls take the BSD argument forms, and
// close() closes a socket as well as a file. It is never part of the program itself,
// which reaches its sockets only through its own stack.
#pragma once

#ifdef _WINSOCK2API_
#ifndef QV_BSD_SOCKETS_RENAMED_POLLFD
#error "BsdSockets.h must come before any other inclusion of winsock2.h"
#endif
#endif

// Everything that declares a member named close must be seen before the macro below.
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <io.h>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>

#define QV_BSD_SOCKETS_RENAMED_POLLFD
#define pollfd QvWinsockPollFd
#include <winsock2.h>
#include <ws2tcpip.h>
#undef pollfd

#include <sys/types.h>

#define SHUT_RD SD_RECEIVE
#define SHUT_WR SD_SEND
#define SHUT_RDWR SD_BOTH
#define MSG_NOSIGNAL 0
#define SOCK_CLOEXEC 0
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

/// The BSD poll entry: an int descriptor.
struct pollfd {
    int fd;
    short events;
    short revents;
};
using nfds_t = unsigned long;

/// Starts Windows Sockets for the test program once (never cleaned up: the
/// process ends with it).
void QvBsdSocketsStart();

/// The BSD forms of the calls whose Windows arguments differ.
int poll(pollfd* AEntries, nfds_t ACount, int ATimeoutMs);
/// Receive and send time-outs are given as a timeval, as on BSD.
int setsockopt(SOCKET ASocket, int ALevel, int AOption, const void* AValue, int ALength);
int getsockopt(SOCKET ASocket, int ALevel, int AOption, void* AValue, int* ALength);
int accept4(SOCKET ASocket, sockaddr* AAddress, int* ALength, int AFlags);

/// A pipe is a connected pair of loopback sockets, wrapped as file descriptors so that
/// read() and write() work on it and poll() waits on it.
int pipe2(int AFds[2], int AFlags);

/// popen() runs its command with the Unix shell the Linux tests use (through Wine);
/// the output is collected when the command has ended, and pclose() gives its status in
/// the form the wait macros below read.
FILE* QvBsdPopen(const char* ACommand, const char* AMode);
int QvBsdPclose(FILE* AStream);
#undef popen
#undef pclose
#define popen(c, m) QvBsdPopen(c, m)
#define pclose(f) QvBsdPclose(f)
#define WIFEXITED(s) ((s) >= 0)
#define WEXITSTATUS(s) (s)

/// A Unix path ("/proc/self/task") is opened where Wine shows it.
DIR* QvBsdOpenDir(const char* APath);
#define opendir(p) QvBsdOpenDir(p)

/// Closes a socket, or a file descriptor when it is none.
int QvBsdClose(int AFd);
#define close(fd) QvBsdClose(fd)

/// socket() starting the library first, so test code needs no start-up of its own.
inline int QvBsdSocket(int AFamily, int AType, int AProtocol) {
    QvBsdSocketsStart();
    return static_cast<int>(::socket(AFamily, AType, AProtocol));
}
#define socket(f, t, p) QvBsdSocket(f, t, p)
