/*
 * Turns the listen address setting into the addresses the server binds to, and checks the
 * credentials a call request brings. ParseBindAddresses makes a list from the text,
 * ListenAddresses adds the IPv6 partners that list implies, and the remaining list functions judge
 * or word such a list. To ListenAddresses and LoopbackOnly an empty list means every address, so a
 * failed parse must be told from an empty setting by its return value.
 */
#include "app/CallAccess.h"

#include <algorithm>

#include "platform/SysUtils.h"
#include "stack/IdStack.h"
#include "util/IdGlobal.h"

bool ConstantTimeEquals(std::string_view A, std::string_view B) {
    // Every byte of the longer text is visited whatever is found on the way; a length
    // difference counts like a differing byte.
    const size_t Longest = A.size() > B.size() ? A.size() : B.size();
    // Starting from the lengths keeps "a" and "a" plus a zero byte unequal, although the padding
    // below matches that byte.
    size_t Difference = A.size() ^ B.size();
    for (size_t i = 0; i < Longest; ++i) {
        const unsigned char X = i < A.size() ? static_cast<unsigned char>(A[i]) : 0;
        const unsigned char Y = i < B.size() ? static_cast<unsigned char>(B[i]) : 0;
        Difference |= static_cast<size_t>(X ^ Y);
    }
    return Difference == 0;
}

bool ParseBindAddresses(const std::string& AText, std::vector<std::string>& VAddresses) {
    VAddresses.clear();
    if (AText.empty()) return true;
    std::string Rest = AText;
    bool More = true;
    while (More) {
        // Looked up before CutToken removes the comma, so a trailing comma still yields a last,
        // empty entry and the setting is rejected.
        More = Rest.find(',') != std::string::npos;
        std::string Entry = Trim(CutToken(Rest, ","));
        // In brackets, as in a URL, only an IPv6 address.
        const bool Bracketed = Entry.size() > 2 && Entry.front() == '[' && Entry.back() == ']';
        TIdIPv6Bytes Address{};
        // Storing the standard form lets the text comparison below find duplicates:
        // "[0:0:0:0:0:0:0:1]" and "::1" become one entry.
        if (TIdStack::ParseIPv6Address(Bracketed ? Entry.substr(1, Entry.size() - 2) : Entry, Address))
            Entry = TIdStack::FormatIPv6Address(Address);
        else if (Bracketed || !TIdStack::IsDottedQuad(Entry))
            return false;
        if (std::find(VAddresses.begin(), VAddresses.end(), Entry) == VAddresses.end())
            VAddresses.push_back(Entry);
    }
    return true;
}

bool IsUsableBindAddress(const std::string& AText) {
    std::vector<std::string> Addresses;
    return ParseBindAddresses(AText, Addresses);
}

std::vector<std::string> ListenAddresses(const std::vector<std::string>& ABindAddresses,
                                         const std::function<bool(const std::string&)>& AUsable) {
    std::vector<std::string> Result;
    // An address the setting names itself is skipped here, so it keeps its own place and never
    // depends on AUsable.
    auto AddImplied = [&](const std::string& AAddress) {
        if (std::find(Result.begin(), Result.end(), AAddress) == Result.end() &&
            std::find(ABindAddresses.begin(), ABindAddresses.end(), AAddress) == ABindAddresses.end() &&
            AUsable(AAddress))
            Result.push_back(AAddress);
    };
    if (ABindAddresses.empty()) {
        Result.push_back("0.0.0.0");
        AddImplied("::");
        return Result;
    }
    for (const std::string& Address : ABindAddresses) {
        if (std::find(Result.begin(), Result.end(), Address) == Result.end()) Result.push_back(Address);
        if (Address == "127.0.0.1") AddImplied("::1");
    }
    return Result;
}

std::string AddressListText(const std::vector<std::string>& AAddresses) {
    std::string Result;
    for (size_t i = 0; i < AAddresses.size(); ++i) {
        // For three addresses, i = 1 puts ", " and i = 2 puts " and ".
        if (i > 0) Result += i + 1 == AAddresses.size() ? " and " : ", ";
        Result += AAddresses[i];
    }
    return Result;
}

bool LoopbackOnly(const std::vector<std::string>& ABindAddresses) {
    // all_of is true for an empty list, which would pass off "every address" as loopback.
    if (ABindAddresses.empty()) return false;
    return std::all_of(ABindAddresses.begin(), ABindAddresses.end(), [](const std::string& AAddress) {
        return AAddress == "::1" || (TIdStack::IsDottedQuad(AAddress) && AAddress.rfind("127.", 0) == 0);
    });
}

void TCallAccess::SetCredentials(std::string AUser, std::string APassword) {
    FUser = std::move(AUser);
    FPassword = std::move(APassword);
}

bool TCallAccess::Admits(bool AHasCredentials, const std::string& AUser, const std::string& APassword) const {
    // Only the user name counts: a password configured without one has no effect.
    if (!Required()) return true;
    // Both comparisons always run: a wrong user name takes as long as a wrong password.
    const bool UserMatches = ConstantTimeEquals(AUser, FUser);
    const bool PasswordMatches = ConstantTimeEquals(APassword, FPassword);
    return AHasCredentials && UserMatches && PasswordMatches;
}
