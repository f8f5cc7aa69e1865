#include "app/CallAccess.h"

#include "stack/IdStack.h"

bool ConstantTimeEquals(std::string_view A, std::string_view B) {
    // Every byte of the longer text is visited whatever is found on the way; a length
    // difference counts like a differing byte.
    const size_t Longest = A.size() > B.size() ? A.size() : B.size();
    size_t Difference = A.size() ^ B.size();
    for (size_t i = 0; i < Longest; ++i) {
        const unsigned char X = i < A.size() ? static_cast<unsigned char>(A[i]) : 0;
        const unsigned char Y = i < B.size() ? static_cast<unsigned char>(B[i]) : 0;
        Difference |= static_cast<size_t>(X ^ Y);
    }
    return Difference == 0;
}

bool IsUsableBindAddress(const std::string& AText) { return AText.empty() || TIdStack::IsDottedQuad(AText); }

bool IsLoopbackAddress(const std::string& AText) {
    return TIdStack::IsDottedQuad(AText) && AText.rfind("127.", 0) == 0;
}

void TCallAccess::SetCredentials(std::string AUser, std::string APassword) {
    FUser = std::move(AUser);
    FPassword = std::move(APassword);
}

bool TCallAccess::Admits(bool AHasCredentials, const std::string& AUser, const std::string& APassword) const {
    if (!Required()) return true;
    // Both comparisons always run: a wrong user name takes as long as a wrong password.
    const bool UserMatches = ConstantTimeEquals(AUser, FUser);
    const bool PasswordMatches = ConstantTimeEquals(APassword, FPassword);
    return AHasCredentials && UserMatches && PasswordMatches;
}
