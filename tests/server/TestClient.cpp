// TestClient.cpp - the test client over BSD sockets; the Windows test build reaches them
// through the BSD names its support headers give Windows Sockets.
#include "TestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

namespace {

// Milliseconds left for poll, never negative, because poll takes a negative time out as waiting
// without end. With 5000 ms allowed and 1200 used it gives 3800; past the deadline it gives 0, so
// poll only checks what is already there.
int RemainingMs(std::chrono::steady_clock::time_point ADeadline) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline -
                                                                      std::chrono::steady_clock::now());
    return Left.count() < 0 ? 0 : static_cast<int>(Left.count());
}

}  // namespace

TTestClient::~TTestClient() { Close(); }

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// this object.
TTestClient::TTestClient(TTestClient&& AOther) noexcept
    : FSocket(std::exchange(AOther.FSocket, -1)), FPending(std::move(AOther.FPending)) {}

TTestClient& TTestClient::operator=(TTestClient&& AOther) noexcept {
    // Without this check, assigning a client to itself would close its own socket and drop its
    // pending bytes.
    if (this != &AOther) {
        Close();
        FSocket = std::exchange(AOther.FSocket, -1);
        FPending = std::move(AOther.FPending);
    }
    return *this;
}

bool TTestClient::Connect(int APort) {
    // A client can be reused: the earlier socket and any unread bytes go first, and FSocket stays
    // -1 unless the new connect succeeds.
    Close();
    int S = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (S < 0) return false;
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_port = htons(static_cast<uint16_t>(APort));
    Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int R;
    do {
        R = ::connect(S, reinterpret_cast<sockaddr*>(&Addr), sizeof(Addr));
    } while (R < 0 && errno == EINTR);
    if (R < 0) {
        ::close(S);
        return false;
    }
    FSocket = S;
    return true;
}

bool TTestClient::Send(const std::string& AData) {
    size_t Done = 0;
    while (Done < AData.size()) {
        // One send may take only part of the data: if 4096 of 10000 bytes go out, the next call
        // starts at offset 4096 with 5904 left. MSG_NOSIGNAL turns a closed peer into an error
        // return instead of a SIGPIPE that would end the test process.
        ssize_t N = ::send(FSocket, AData.data() + Done, AData.size() - Done, MSG_NOSIGNAL);
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) return false;
        Done += static_cast<size_t>(N);
    }
    return true;
}

std::string TTestClient::ReadLine(int ATimeoutMs) {
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    for (;;) {
        // Kept bytes are searched before waiting, since one recv can bring several lines. After
        // "a\r\nb" arrives, "a\r\n" is returned and "b" waits for the next call.
        size_t Lf = FPending.find('\n');
        if (Lf != std::string::npos) {
            std::string Line = FPending.substr(0, Lf + 1);
            FPending.erase(0, Lf + 1);
            return Line;
        }
        pollfd P{FSocket, POLLIN, 0};
        int R = ::poll(&P, 1, RemainingMs(Deadline));
        if (R < 0 && errno == EINTR) continue;
        if (R <= 0) break;
        char Buf[4096];
        ssize_t N = ::recv(FSocket, Buf, sizeof(Buf), 0);
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) break;
        FPending.append(Buf, static_cast<size_t>(N));
    }
    // Reached on time out, error or end of stream. The fragment is handed over and forgotten, so a
    // caller recognises it by its missing LF, and a later call does not see it again.
    return std::exchange(FPending, std::string());
}

bool TTestClient::WaitClosed(int ATimeoutMs) {
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    for (;;) {
        pollfd P{FSocket, POLLIN, 0};
        int R = ::poll(&P, 1, RemainingMs(Deadline));
        if (R < 0 && errno == EINTR) continue;
        if (R <= 0) return false;
        char Buf[4096];
        ssize_t N = ::recv(FSocket, Buf, sizeof(Buf), 0);
        if (N < 0 && errno == EINTR) continue;
        // Zero is an orderly end and a negative result an error such as a reset; both count as
        // closed.
        if (N <= 0) return true;
    }
}

void TTestClient::Reset() {
    if (FSocket < 0) return;
    // Lingering switched on with zero seconds makes close discard unsent data and send a reset.
    linger L{1, 0};
    ::setsockopt(FSocket, SOL_SOCKET, SO_LINGER, &L, sizeof(L));
    Close();
}

void TTestClient::Close() {
    if (FSocket >= 0) ::close(FSocket);
    // Marking the socket as gone makes a second Close harmless; the number might by then belong to
    // another descriptor.
    FSocket = -1;
    FPending.clear();
}

// The probe is a real connection, closed on return, so a listening server may see a brief client
// that sends nothing.
bool PortListening(int APort) {
    TTestClient Probe;
    return Probe.Connect(APort);
}
