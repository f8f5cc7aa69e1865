#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Collection.h"
#include "stack/IdStack.h"
#include "util/IdException.h"

/// Root of the socket handle's own failures; never raised itself.
class EIdSocketHandleError : public EIdException {
public:
    using EIdException::EIdException;
};
/// "Could not bind socket. Address and port are already in use."
class EIdCouldNotBindSocket : public EIdSocketHandleError {
public:
    using EIdSocketHandleError::EIdSocketHandleError;
};

class TIdSocketHandles;

/// What the main thread does while it waits on a socket. A layer above the stack (the
/// anti-freeze) installs one; the handle's readable waits on the main thread are then
/// cut into slices and the hook runs after each.
class TIdMainThreadWaitHook {
public:
    virtual ~TIdMainThreadWaitHook() = default;
    /// The slice a main-thread wait is cut into, in milliseconds; 0 or less: not cut.
    virtual int WaitSliceMs() const = 0;
    /// Runs after each slice (after an uncut wait too); AIdle when nothing arrived.
    virtual void AfterWaitSlice(bool AIdle) = 0;
};

/// The installed hook, or null. Written and read on the main thread only: waits on
/// other threads never look at it.
extern TIdMainThreadWaitHook* MainThreadWaitHook;

/// One socket with its local and peer addresses.
///
/// Either a connection's own handle (no collection) or a server binding (an
/// item of TIdSocketHandles). Needs TheStack for every socket operation, so it
/// is used only while some component keeps the stack alive.
///
/// Threading: one thread uses a handle at a time (a reader and a writer may use
/// it at once), except that any other thread may close it (CloseSocketHandle) at
/// any moment. Closing does not touch a socket that a call is inside: it marks
/// the socket closed and wakes the calls that wait on it (a readable wait, and
/// the sends and receives of a connected socket, which wait themselves); they
/// return (failure, time-out or not readable) and the last call out shuts the
/// socket down and closes it. A call that cannot be woken that way (a connect)
/// is ended by a shutdown where the system allows. The next WaitReadable raises
/// EIdConnClosedGracefully. The descriptor is closed exactly once, and never
/// while a call is still inside it, so its number cannot be reused under that
/// call by a new socket.
/// All fields are guarded by the handle's own lock; the getters return copies.
class TIdSocketHandle : public TCollectionItem {
public:
    /// ACollection may be null (a connection's handle). A binding's Port starts
    /// at the collection's DefaultPort.
    explicit TIdSocketHandle(TCollection* ACollection = nullptr);
    /// Closes an open socket (clearing the local address) without raising, and waits
    /// for the calls the close woke to leave.
    ~TIdSocketHandle() override;

    /// Closes any socket still held (clearing the local address), then creates
    /// one of AFamily; raises EIdInvalidSocket "Cannot allocate socket.".
    void OpenSocket(int ASocketType = Id_SOCK_STREAM, int AProtocol = 0, int AFamily = Id_PF_INET);
    /// An open socket that nothing has bound or connected yet is replaced by a new one of
    /// AFamily, the handle staying open throughout (an opening client claims its socket
    /// before it knows the peer's family). Nothing when it is of that family already;
    /// raises EIdInvalidSocket when the new one cannot be made.
    void SwitchFamily(int AFamily, int ASocketType = Id_SOCK_STREAM, int AProtocol = 0);
    /// Nothing when no socket is held. Otherwise: no longer open, shut down both
    /// ways, closed, addresses reset (the local ones when AClearLocal). Failures
    /// are ignored; never raises. Safe to call from any thread, also twice at once.
    virtual void CloseSocketHandle(bool AClearLocal = true);
    /// Connects to PeerAddress:PeerPortNumber; on success the local end is the
    /// one the connect chose (asked of the system when first read). Returns the
    /// raw result (-1 on failure, not raised).
    virtual int ConnectToPeer(int AFamily = Id_PF_INET);
    /// Ends this side's sending (the peer reads the end of the data) and keeps receiving;
    /// raw result as ConnectToPeer's.
    int ShutdownSending();
    /// Raw datagram receive.
    virtual int ReceiveFrom(void* ABuffer, int ALength, int AFlags, std::string& VIP, int& VPort);

    /// Binds to IP:Port (empty IP: every local address of the socket's family) and shows
    /// the address actually bound. An IPv6 socket takes IPv6 only: IPv4 gets a socket of
    /// its own. Address in use raises EIdCouldNotBindSocket; other failures
    /// EIdSocketError.
    void BindLocal();
    /// Raises EIdSocketError on failure. The listening socket is then non-blocking
    /// where the system allows (its accepts wait themselves).
    void StartListening(int ABacklog);
    /// Accepts on a listening descriptor into this (fresh) handle; raises
    /// EIdSocketError on failure. Afterwards IP/Port are the local end and
    /// PeerAddress/PeerPortNumber the client.
    void AcceptConnection(int AListeningDescriptor);
    /// The same, taking the descriptor from a listening handle in a way that
    /// cannot race with another thread closing that handle: a listening handle
    /// closed meanwhile gives EIdSocketError 10038 rather than an accept on
    /// whatever socket reused its number. Waits for a client; a close of the
    /// listening handle from another thread ends the wait with 10038 as well.
    void AcceptConnection(TIdSocketHandle& AListening);
    /// The same for a client that waits already: false, at once, when none does.
    bool AcceptWaitingConnection(TIdSocketHandle& AListening);

    /// Waits up to AWaitMs (or WaitForever) for data or a close from the peer.
    /// Raises EIdConnClosedGracefully "Connection Closed Gracefully." when the
    /// handle holds no socket. A failed wait counts as not readable. On the main
    /// thread with a MainThreadWaitHook the wait is cut into the hook's slices and
    /// the hook runs after each slice.
    bool WaitReadable(int AWaitMs);
    /// Send and receive: the count, or -1 with LastSocketError (not raised). Each
    /// waits until it can move at least one byte; a close from another thread ends
    /// the wait with 10058, and a send that cannot hand over a byte within the send
    /// time out (SO_SNDTIMEO, 0: none) fails with 10060.
    int SendData(const void* ABuffer, int ALength, int AFlags = 0);
    int ReceiveData(void* ABuffer, int ALength, int AFlags = 0);
    /// Raises EIdSocketError on failure.
    void SetOption(int ALevel, int AOption, const void* AValue, int AValueLength);
    /// No lookup and no check.
    void SetPeerAddress(const std::string& AIP, int APort);
    /// Raise EIdSocketError on failure.
    void RefreshLocalAddress();
    void RefreshPeerAddress();
    /// Forgets the socket without closing it; clears the peer address, and the
    /// local one when AClearLocal.
    void ResetAddresses(bool AClearLocal);

    /// Copies IP, Port, PeerAddress and PeerPortNumber from another handle of
    /// exactly this class; anything else raises the assign error.
    void Assign(const TPersistent& Source) override;

    int Descriptor() const;
    bool SocketOpen() const;
    /// The family of the socket held or last held (Id_PF_INET until one is opened).
    int Family() const;
    std::string IP() const;
    void SetIP(const std::string& AValue);
    int Port() const;
    void SetPort(int AValue);
    std::string PeerAddress() const;
    int PeerPortNumber() const;

private:
    struct TDescriptorHold;
    /// Keeps the descriptor from being closed while a call is inside it.
    class TUse;

    /// Accepts on AListeningDescriptor; the local end is ALocalIP:ALocalPort when that
    /// is known (ALocalIP not empty), asked of the system when first read otherwise.
    void AcceptOn(int AListeningDescriptor, const std::string& ALocalIP, int ALocalPort);
    /// AcceptConnection (AWait) or AcceptWaitingConnection.
    bool AcceptFrom(TIdSocketHandle& AListening, bool AWait);
    /// Takes an accepted descriptor over, with what its accept told.
    void Adopt(int ADescriptor, bool ANonBlocking, const std::string& APeerIP, int APeerPort,
               const std::string& ALocalIP, int ALocalPort);
    /// Asks the system for the local end when an accept left it unknown.
    void LearnLocalAddress() const;
    bool DoWaitReadable(int AWaitMs, TIdMainThreadWaitHook* AHook);

    mutable std::mutex FLock;  // guards every field below
    /// Signalled when the last call leaves the handle (FCalls drops to 0).
    mutable std::condition_variable FCallsLeft;
    /// Calls inside the handle's socket now (TUse objects holding a socket).
    mutable int FCalls = 0;
    std::shared_ptr<TDescriptorHold> FHold;  // the open descriptor; null when none
    bool FSocketOpen = false;
    int FFamily = Id_PF_INET;
    /// The local end of an accepted or connected socket is asked of the system only once
    /// someone wants it: a server that turns a flood of clients away, or a client that
    /// opens a session per call, would otherwise pay one more call for each of them.
    /// Filled in by the const readers, hence mutable.
    mutable bool FLocalUnknown = false;
    mutable std::string FIP;
    std::string FPeerAddress;
    mutable int FPort = 0;
    int FPeerPortNumber = 0;
};

/// A server's listening bindings: an owned collection of TIdSocketHandle.
/// Not thread-safe (the server changes it only while inactive).
class TIdSocketHandles : public TOwnedCollection {
public:
    explicit TIdSocketHandles(TPersistent* AOwner);

    /// Adds a new binding with Port = DefaultPort and returns it (owned here).
    TIdSocketHandle* AddBinding();
    /// The binding at AIndex from 0 (EListError for a bad index).
    TIdSocketHandle* BindingAt(int AIndex) const;

    int DefaultPort() const noexcept { return FDefaultPort; }
    void SetDefaultPort(int AValue) noexcept { FDefaultPort = AValue; }

private:
    int FDefaultPort = 0;
};
