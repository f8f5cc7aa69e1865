/*
 * Supplies the platform-independent half of the socket layer: error texts, conversion between
 * dotted IPv4 text and bytes, and the turning of -1 results into exceptions. A failure passes
 * through CheckSocketResult, which fetches the thread's last error number, and then
 * RaiseSocketFailure, which pairs it with the text from SocketErrorText. Address text is judged
 * strictly by IsDottedQuad but converted loosely by ParseDottedAddress. The system calls
 * themselves are reached through virtual methods that a platform class implements.
 */
#include "stack/IdStack.h"

#include "platform/SysUtils.h"
#include "util/IdGlobal.h"

TIdStack* TheStack = nullptr;

namespace {

struct TErrorDescription {
    int Number;
    const char* Text;
};

// The fixed descriptions; the texts are what users and peers' logs have always
// shown, odd blanks and missing periods included.
constexpr TErrorDescription ErrorDescriptions[] = {
    {10004, "Interrupted system call."},
    {10009, "Bad file number."},
    {10013, "Access denied."},
    {10014, "Bad address."},
    {10022, "Invalid argument."},
    {10024, "Too many open files."},
    {10035, "Operation would block. "},
    {10036, "Operation now in progress."},
    {10037, "Operation already in progress."},
    {10038, "Socket operation on non-socket."},
    {10039, "Destination address required."},
    {10040, "Message too long."},
    {10041, "Protocol wrong type for socket."},
    {10042, "Bad protocol option."},
    {10043, "Protocol not supported."},
    {10044, "Socket type not supported."},
    {10045, "Operation not supported on socket."},
    {10046, "Protocol family not supported."},
    {10047, "Address family not supported by protocol family."},
    {10048, "Address already in use."},
    {10049, "Cannot assign requested address."},
    {10050, "Network is down."},
    {10051, "Network is unreachable."},
    {10052, "Net dropped connection or reset."},
    {10053, "Software caused connection abort."},
    {10054, "Connection reset by peer."},
    {10055, "No buffer space available."},
    {10056, "Socket is already connected."},
    {10057, "Socket is not connected."},
    {10058, "Cannot send or receive after socket is closed."},
    {10059, "Too many references, cannot splice."},
    {10060, "Connection timed out."},
    {10061, "Connection refused."},
    {10062, "Too many levels of symbolic links."},
    {10063, "File name too long."},
    {10064, "Host is down."},
    {10065, "No route to host."},
    {10066, "Directory not empty"},
};

// Unlisted numbers do occur: a failed name lookup can give 11001. They yield an empty string
// rather than null, so the %s in SocketErrorText has valid text to print.
const char* DescriptionOf(int AErrorNumber) {
    for (const auto& Entry : ErrorDescriptions) {
        if (Entry.Number == AErrorNumber) return Entry.Text;
    }
    return "";
}

// Uses the conversion that reports failure instead of raising, because LookupHostAddress also
// sends host names through here: "mail" must give false, not an exception.
bool PartIsByte(const std::string& APart) {
    int32_t Value = 0;
    return TryStrToInt(APart, Value) && Value >= 0 && Value <= 255;
}

}  // namespace

TIdStack::TIdStack() = default;

TIdStack::~TIdStack() = default;

std::string TIdStack::SocketErrorText(int AErrorNumber) {
    return Format("Socket Error # %d\r\n%s", AErrorNumber, DescriptionOf(AErrorNumber));
}

std::string TIdStack::FormatDottedAddress(const TIdIPv4Bytes& AAddress) {
    return std::to_string(AAddress[0]) + "." + std::to_string(AAddress[1]) + "." + std::to_string(AAddress[2]) +
           "." + std::to_string(AAddress[3]);
}

TIdIPv4Bytes TIdStack::ParseDottedAddress(const std::string& AIP) {
    TIdIPv4Bytes Result{};
    // A working copy, since CutToken removes each part it returns from the string it is given.
    std::string Rest = AIP;
    for (auto& Byte : Result) {
        // Only the low byte counts: 256.1.2.3 is 0.1.2.3, as it always was.
        Byte = static_cast<uint8_t>(StrToInt(CutToken(Rest, ".")) & 0xFF);
    }
    return Result;
}

std::string TIdStack::LookupHostAddress(const std::string& AHost) {
    if (EqualsIgnoreCase(AHost, "LOCALHOST")) return "127.0.0.1";
    if (IsDottedQuad(AHost)) return AHost;
    return HostNameToAddress(AHost);
}

bool TIdStack::IsDottedQuad(const std::string& AText) {
    std::string Rest = AText;
    for (int i = 0; i < 3; ++i) {
        if (!PartIsByte(CutToken(Rest, "."))) return false;
    }
    // Whatever is left is the fourth part, dots included: 1.2.3.4.5 fails here.
    return PartIsByte(Rest);
}

uint32_t TIdStack::AddressFromText(const std::string& AIP) {
    const TIdIPv4Bytes Bytes = ParseDottedAddress(AIP);
    // Memory order equals network order, whatever the host's byte order.
    uint32_t Result = 0;
    auto* Out = reinterpret_cast<uint8_t*>(&Result);
    for (size_t i = 0; i < Bytes.size(); ++i) Out[i] = Bytes[i];
    return Result;
}

int TIdStack::NewSocket(int AType, int AProtocol) {
    const int Result = CreateSocket(Id_PF_INET, AType, AProtocol);
    if (Result == -1) throw EIdInvalidSocket("Cannot allocate socket.");
    return Result;
}

bool TIdStack::CheckSocketResult(int AResult, std::initializer_list<int> AIgnored) {
    if (AResult != -1) return false;
    // Read once, before another failing call on this thread can replace it; the number compared
    // below is then the number raised.
    const int ErrorNumber = LastSocketError();
    for (int Ignored : AIgnored) {
        if (Ignored == ErrorNumber) return true;
    }
    // Does not return, so a -1 outside AIgnored never reaches the caller as a result.
    RaiseSocketFailure(ErrorNumber);
}

void TIdStack::RaiseSocketFailure(int AErrorNumber) {
    throw EIdSocketError(AErrorNumber, SocketErrorText(AErrorNumber));
}
