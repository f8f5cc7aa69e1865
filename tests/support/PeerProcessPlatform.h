// PeerProcessPlatform.h - what the shared peer helpers need from each platform's half.
#pragma once

#include <string>

/// The content of a file of the Unix side, such as /proc/net/tcp ("" when unreadable).
std::string ReadUnixFile(const std::string& AUnixPath);

/// True when a TCP connect to 127.0.0.1:Port succeeds.
bool ConnectLoopback(int Port);
