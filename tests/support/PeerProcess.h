#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

/// A peer program started by a test as a direct child process.
///
/// Start() forks and execs Argv (Argv[0] is looked up in PATH), optionally in
/// WorkDir, with stdout and stderr sent to LogPath (or /dev/null). Stop()
/// sends SIGTERM to that PID (SIGKILL after a grace period) and reaps it; the
/// destructor stops a peer still running. Not copyable.
class TPeerProcess {
public:
    TPeerProcess() = default;
    TPeerProcess(const TPeerProcess&) = delete;
    TPeerProcess& operator=(const TPeerProcess&) = delete;
    ~TPeerProcess();

    /// False (with a reason in Error()) when the program could not be started.
    bool Start(const std::vector<std::string>& Argv, const std::string& WorkDir = "",
               const std::string& LogPath = "");
    /// Waits until a TCP socket listens on Port (at 127.0.0.1 or any address),
    /// the child exits, or TimeoutMs passes. True when listening. It looks at
    /// the system's socket table and never connects, so a peer that serves
    /// only one client keeps it for the test.
    bool WaitListening(int Port, int TimeoutMs = 10000);
    /// Stops the child by its PID; returns its wait status (or -1).
    int Stop(int GraceMs = 3000);
    /// True while the child has not exited.
    bool Running();

    pid_t Pid() const noexcept { return FPid; }
    const std::string& Error() const noexcept { return FError; }

private:
    pid_t FPid = -1;
    int FStatus = -1;
    std::string FError;
};

/// A TCP port that was free on every address a moment ago. It is drawn at random
/// from below the system's range of ephemeral ports, so that the source port of
/// some other test's outgoing connection cannot take it between the choice and a
/// listener's bind (or a server's bind on reactivation). Another test may still
/// draw the same port meanwhile; tests retry on bind errors.
int FreeTcpPort();

/// A random port of 20000..32767, below the ephemeral range of Linux and Windows
/// alike; FreeTcpPort checks that one is free.
int CandidateTcpPort();

/// True when a TCP connect to 127.0.0.1:Port succeeds.
bool TcpPortOpen(int Port);

/// A fresh temporary directory (removed with its content by the destructor).
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    const std::string& Path() const noexcept { return FPath; }
    /// Writes Content to Path()/Name; returns the full path.
    std::string WriteFile(const std::string& Name, const std::string& Content) const;

private:
    std::string FPath;
};

/// Full path of a program in PATH, or "" when it is not installed.
std::string FindProgram(const std::string& Name);
