/*
 * Implements the platform-independent half of the socket stack: address text to bytes and back,
 * error descriptions, and turning a result of -1 into an exception. Host lookup first tries the
 * forms that need no resolver and only then calls the virtual HostNameToAddress. The IPv6 parser
 * and formatter carry the lookup, the address tests and the client key, so a change in either
 * shows in all of them. Failures run from CheckSocketResult through LastSocketError to
 * RaiseSocketFailure; the check must follow the failed call on the same thread, before another
 * socket call can replace the number.
 */
#include "stack/IdStack.h"

#include <algorithm>

#include "platform/SysUtils.h"
#include "util/IdGlobal.h"

TIdStack* TheStack = nullptr;

namespace {

// Found by a linear search on Number, so the order of the entries carries no meaning. Text points
// to a literal, which is why DescriptionOf can hand it out without a copy.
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

const char* DescriptionOf(int AErrorNumber) {
    for (const auto& Entry : ErrorDescriptions) {
        if (Entry.Number == AErrorNumber) return Entry.Text;
    }
    // Not null, since SocketErrorText passes the result to a %s.
    return "";
}

// Takes whatever TryStrToInt accepts and then bounds the value, so it is looser than
// ParseEmbeddedQuad, which reads the digits itself.
bool PartIsByte(const std::string& APart) {
    int32_t Value = 0;
    return TryStrToInt(APart, Value) && Value >= 0 && Value <= 255;
}

/// A dotted quad as IPv6 text ends with one: plain decimal parts only, none above 255
/// and no leading zeros (the standard conversion's hexadecimal and signs have no place
/// inside an IPv6 address).
bool ParseEmbeddedQuad(const std::string& AText, uint8_t* VBytes) {
    size_t Position = 0;
    for (int Part = 0; Part < 4; ++Part) {
        if (Part > 0) {
            if (Position >= AText.size() || AText[Position] != '.') return false;
            ++Position;
        }
        const size_t Start = Position;
        int Value = 0;
        // Stopping after three digits keeps Value at 999 or less. A fourth digit stays unread and
        // fails the test for the next dot or, in the last part, the final length test.
        while (Position < AText.size() && IsDigitChar(AText[Position]) && Position - Start < 3) {
            Value = Value * 10 + (AText[Position] - '0');
            ++Position;
        }
        const size_t Length = Position - Start;
        // The length test lets a plain "0" through while "01" is refused.
        if (Length == 0 || Value > 255 || (Length > 1 && AText[Start] == '0')) return false;
        // Parts are stored as they are read, so a later failure leaves VBytes partly written; the
        // caller must then discard it.
        VBytes[Part] = static_cast<uint8_t>(Value);
    }
    return Position == AText.size();
}

bool IsIPv4Mapped(const TIdIPv6Bytes& AAddress) {
    // Ten zero bytes and two of 0xFF mark the form; the IPv4 address is then in bytes 12 to 15.
    for (size_t i = 0; i < 10; ++i) {
        if (AAddress[i] != 0) return false;
    }
    return AAddress[10] == 0xFF && AAddress[11] == 0xFF;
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
    // A copy, because CutToken removes each part it returns from the text.
    std::string Rest = AIP;
    for (auto& Byte : Result) {
        // Only the low byte counts: 256.1.2.3 is 0.1.2.3, as it always was.
        Byte = static_cast<uint8_t>(StrToInt(CutToken(Rest, ".")) & 0xFF);
    }
    return Result;
}

namespace {

/// An IPv6 address written as in a URL or as it stands; either way no name to look up.
bool ParseBracketedOrNot(const std::string& AText, TIdIPv6Bytes& VAddress) {
    const bool Bracketed = AText.size() > 2 && AText.front() == '[' && AText.back() == ']';
    return TIdStack::ParseIPv6Address(Bracketed ? AText.substr(1, AText.size() - 2) : AText, VAddress);
}

}  // namespace

std::string TIdStack::LookupHostAddress(const std::string& AHost) {
    if (EqualsIgnoreCase(AHost, "LOCALHOST")) return "127.0.0.1";
    if (IsDottedQuad(AHost)) return AHost;
    TIdIPv6Bytes Address{};
    // Going through the bytes gives every spelling one form: "[2001:DB8:0:0:0:0:0:1]" comes back
    // as "2001:db8::1".
    if (ParseBracketedOrNot(AHost, Address)) return FormatIPv6Address(Address);
    return HostNameToAddress(AHost);
}

bool TIdStack::IsIPAddress(const std::string& AText) {
    TIdIPv6Bytes Address{};
    return IsDottedQuad(AText) || ParseBracketedOrNot(AText, Address);
}

std::string TIdStack::PreferredAddress(const std::vector<std::string>& AAddresses) {
    for (const std::string& Address : AAddresses) {
        if (FamilyOfAddress(Address) == Id_PF_INET) return Address;
    }
    // The test for an empty list must come first, as front() on an empty vector is undefined.
    return AAddresses.empty() ? std::string() : AAddresses.front();
}

bool TIdStack::IsIPv6Address(const std::string& AText) {
    TIdIPv6Bytes Address{};
    return ParseIPv6Address(AText, Address);
}

// Works in a local array and writes VAddress only on success, so a false return leaves the
// caller's bytes untouched.
bool TIdStack::ParseIPv6Address(const std::string& AText, TIdIPv6Bytes& VAddress) {
    // Groups before "::" fill from the front, those after it from the back; a dotted
    // quad may stand for the last two groups.
    uint8_t Bytes[16] = {};
    int Count = 0;   // bytes filled
    int GapAt = -1;  // byte index where "::" stands
    size_t Position = 0;
    const size_t Size = AText.size();
    // The shortest valid address is "::"; this also makes the look at AText[1] below valid.
    if (Size < 2) return false;
    if (AText[0] == ':') {
        if (AText[1] != ':') return false;
        GapAt = 0;
        Position = 2;
        // "::" alone must end here, since the loop expects a group and would refuse the empty one.
        if (Position == Size) {
            VAddress.fill(0);
            return true;
        }
    }
    for (;;) {
        // One group, or the dotted quad at the end.
        const size_t Start = Position;
        int Value = 0;
        // Reads up to five digits, one more than allowed, so that the length test below can notice
        // a group that is too long.
        while (Position < Size && Position - Start < 5 && HexDigitValue(AText[Position]) >= 0) {
            Value = Value * 16 + HexDigitValue(AText[Position]);
            ++Position;
        }
        if (Position < Size && AText[Position] == '.') {
            if (Count > 12) return false;
            // The digits before the dot were read as hexadecimal, so the quad is parsed again from
            // Start and must take up the rest of the text.
            if (!ParseEmbeddedQuad(AText.substr(Start), Bytes + Count)) return false;
            Count += 4;
            break;
        }
        // Refuses an empty group, a fifth digit, and a ninth group, for which no two bytes are
        // left.
        if (Position == Start || Position - Start > 4 || Count > 14) return false;
        Bytes[Count++] = static_cast<uint8_t>(Value >> 8);
        Bytes[Count++] = static_cast<uint8_t>(Value & 0xFF);
        if (Position == Size) break;
        if (AText[Position] != ':') return false;
        ++Position;
        if (Position < Size && AText[Position] == ':') {
            if (GapAt >= 0) return false;
            GapAt = Count;
            ++Position;
            if (Position == Size) break;
        } else if (Position == Size) {
            return false;  // a single colon at the end
        }
    }
    if (GapAt < 0) {
        if (Count != 16) return false;
    } else {
        // "::" stands for at least one zero group.
        if (Count > 14) return false;
        // For "2001:db8::1" Count is 6 and GapAt 4, so two bytes move from 4 and 5 to 14 and 15,
        // and bytes 4 to 13 are then zeroed.
        const int Moved = Count - GapAt;
        // From the back: the two ranges may overlap.
        for (int i = Moved - 1; i >= 0; --i) Bytes[16 - Moved + i] = Bytes[GapAt + i];
        for (int i = GapAt; i < 16 - Moved; ++i) Bytes[i] = 0;
    }
    std::copy(Bytes, Bytes + 16, VAddress.begin());
    return true;
}

std::string TIdStack::FormatIPv6Address(const TIdIPv6Bytes& AAddress) {
    if (IsIPv4Mapped(AAddress))
        return "::ffff:" + std::to_string(AAddress[12]) + "." + std::to_string(AAddress[13]) + "." +
               std::to_string(AAddress[14]) + "." + std::to_string(AAddress[15]);
    int Groups[8];
    for (int i = 0; i < 8; ++i) Groups[i] = (AAddress[2 * i] << 8) | AAddress[2 * i + 1];
    // The longest run of zero groups, the first of equal ones; a single zero group
    // stays as "0".
    int BestStart = -1;
    int BestLength = 1;
    for (int i = 0; i < 8;) {
        if (Groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && Groups[j] == 0) ++j;
        // Starting from 1 with a strict comparison passes over a single zero group and keeps the
        // first of equal runs.
        if (j - i > BestLength) {
            BestStart = i;
            BestLength = j - i;
        }
        i = j;
    }
    static constexpr char Digits[] = "0123456789abcdef";
    std::string Result;
    for (int i = 0; i < 8; ++i) {
        if (i == BestStart) {
            Result += "::";
            // The loop's own step adds the last one: a run of five from group 2 sets i to 6, and
            // the loop goes on at 7.
            i += BestLength - 1;
            continue;
        }
        // After "::" the separator is already there; another colon would make the text invalid.
        if (!Result.empty() && Result.back() != ':') Result += ':';
        bool Started = false;
        for (int Shift = 12; Shift >= 0; Shift -= 4) {
            const int Digit = (Groups[i] >> Shift) & 0xF;
            // Skips leading zeros but never the last digit: 0x0db8 gives "db8" and a zero group
            // gives "0".
            if (Digit == 0 && !Started && Shift > 0) continue;
            Started = true;
            Result += Digits[Digit];
        }
    }
    return Result;
}

int TIdStack::FamilyOfAddress(const std::string& AIP) {
    return AIP.find(':') != std::string::npos ? Id_PF_INET6 : Id_PF_INET;
}

std::string TIdStack::AddressWithPort(const std::string& AIP, int APort) {
    // Given in brackets already (as a setting may be): not twice.
    const bool Bracketed = !AIP.empty() && AIP.front() == '[';
    const std::string Host = FamilyOfAddress(AIP) == Id_PF_INET6 && !Bracketed ? "[" + AIP + "]" : AIP;
    return Host + ":" + std::to_string(APort);
}

std::string TIdStack::ClientAddressKey(const std::string& AIP) {
    TIdIPv6Bytes Address{};
    if (!ParseIPv6Address(AIP, Address)) return AIP;
    // The loopback is one address, not a network; its own text reads better in the log.
    static constexpr TIdIPv6Bytes Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Must precede the cut to the prefix, which would turn the loopback into "::/64".
    if (Address == Loopback) return "::1";
    // Also before the cut: the IPv4 part lies in the half that is zeroed, so all mapped clients
    // would otherwise share one key.
    if (IsIPv4Mapped(Address))
        return std::to_string(Address[12]) + "." + std::to_string(Address[13]) + "." +
               std::to_string(Address[14]) + "." + std::to_string(Address[15]);
    // Clears the lower 64 bits: "2001:db8:1:2:aaaa::5" becomes "2001:db8:1:2::/64".
    std::fill(Address.begin() + 8, Address.end(), uint8_t{0});
    return FormatIPv6Address(Address) + "/64";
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

int TIdStack::NewSocket(int AType, int AProtocol, int AFamily) {
    // CreateSocket takes the family first, whereas this method takes it last so that it can have a
    // default.
    const int Result = CreateSocket(AFamily, AType, AProtocol);
    if (Result == -1) throw EIdInvalidSocket("Cannot allocate socket.");
    return Result;
}

bool TIdStack::CheckSocketResult(int AResult, std::initializer_list<int> AIgnored) {
    // Only -1 is a failure; a count of 0, as from a peer that closed in order, passes as false.
    if (AResult != -1) return false;
    // Read once and kept, so the number compared with the ignored ones is also the number raised.
    const int ErrorNumber = LastSocketError();
    for (int Ignored : AIgnored) {
        if (Ignored == ErrorNumber) return true;
    }
    RaiseSocketFailure(ErrorNumber);
}

void TIdStack::RaiseSocketFailure(int AErrorNumber) {
    // SocketErrorText is virtual, so a binding that overrides it also changes the text of the
    // exception.
    throw EIdSocketError(AErrorNumber, SocketErrorText(AErrorNumber));
}
