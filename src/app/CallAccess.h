// CallAccess.h - who may place calls and where the server listens (both optional).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

/// The realm of the Basic challenge a refused call request gets.
inline constexpr const char* AccessRealm = "Quorvel";
/// Body of that answer.
inline constexpr const char* UnauthorizedText = "Unauthorized";

/// Whether two texts are equal, taking the same time for every pair of texts of the
/// same lengths: where they first differ must not show in how long the answer takes.
bool ConstantTimeEquals(std::string_view A, std::string_view B);

/// The addresses a listen address setting names: a comma-separated list of dotted IPv4
/// addresses and IPv6 addresses (in brackets or not), each in its standard form, in order,
/// each once; empty for the empty setting (every address). False when an entry is no such
/// address or empty: anything else would be read as "any" by the socket layer, which
/// would listen everywhere when the user meant one address.
bool ParseBindAddresses(const std::string& AText, std::vector<std::string>& VAddresses);
/// Whether a listen address setting can be used as it stands (ParseBindAddresses).
bool IsUsableBindAddress(const std::string& AText);
/// Where the server listens for the parsed setting: with none, every IPv4 and every IPv6
/// address ("0.0.0.0", "::"); 127.0.0.1 stands for the loopback of both families (so that
/// a client for which "localhost" is ::1 reaches the bridge too). The IPv6 addresses
/// implied that way are left out where AUsable says the system cannot listen on them (no
/// IPv6 on the machine); those the setting names are not.
std::vector<std::string> ListenAddresses(const std::vector<std::string>& ABindAddresses,
                                         const std::function<bool(const std::string&)>& AUsable);
/// "a", "a and b", "a, b and c": the addresses as the log names them.
std::string AddressListText(const std::vector<std::string>& AAddresses);

/// Whether the parsed listen addresses (ParseBindAddresses) take connections from this
/// machine only: each a loopback address; false for none (every address).
bool LoopbackOnly(const std::vector<std::string>& ABindAddresses);

/// The credentials a call request must bring. With no user name configured every request
/// is admitted, as it always was.
///
/// Threading: set once on the main thread before the server starts, then only read (by
/// the server's peer threads).
class TCallAccess {
public:
    void SetCredentials(std::string AUser, std::string APassword);
    /// Whether call requests need credentials at all.
    bool Required() const { return !FUser.empty(); }
    /// Whether a request with these Basic credentials may place a call. User name and
    /// password are both compared in full, in constant time, so neither a wrong user nor
    /// the position of a wrong byte answers sooner.
    bool Admits(bool AHasCredentials, const std::string& AUser, const std::string& APassword) const;

private:
    std::string FUser;
    std::string FPassword;  // never logged or shown
};
