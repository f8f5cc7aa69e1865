// CallAccess.h - who may place calls and where the server listens (both optional).
#pragma once

#include <string>
#include <string_view>

/// The realm of the Basic challenge a refused call request gets.
inline constexpr const char* AccessRealm = "Quorvel";
/// Body of that answer.
inline constexpr const char* UnauthorizedText = "Unauthorized";

/// Whether two texts are equal, taking the same time for every pair of texts of the
/// same lengths: where they first differ must not show in how long the answer takes.
bool ConstantTimeEquals(std::string_view A, std::string_view B);

/// Whether a listen address setting can be used as it stands: empty (every address) or a
/// dotted IPv4 address. Anything else would be read as 0.0.0.0 by the socket layer, which
/// would listen everywhere when the user meant one address.
bool IsUsableBindAddress(const std::string& AText);

/// Whether a usable listen address setting takes connections from this machine only.
bool IsLoopbackAddress(const std::string& AText);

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
