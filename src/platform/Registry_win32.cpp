/*
 * Reads the Windows registry through the ANSI API, holding at most one open key. A path is first
 * turned into a full path from the root, and FCurrent and FCurrentPath change together, so the
 * stored path always belongs to the open handle. The reading methods work on that key and give an
 * empty result or false when none is open.
 */
#include "platform/Registry.h"

#include <windows.h>

#include <vector>

namespace {

HKEY RootHandle(TRegistry::TRootKey ARoot) {
    return ARoot == TRegistry::rkClassesRoot ? HKEY_CLASSES_ROOT : HKEY_CURRENT_USER;
}

// Strips every leading and trailing backslash, so "\Software\" becomes "Software" and the parts
// can be joined with exactly one separator.
std::string WithoutOuterSlashes(std::string APath) {
    while (!APath.empty() && APath.front() == '\\') APath.erase(0, 1);
    while (!APath.empty() && APath.back() == '\\') APath.pop_back();
    return APath;
}

}  // namespace

TRegistry::TRegistry() = default;

TRegistry::~TRegistry() { CloseKey(); }

void TRegistry::SetRootKey(TRootKey ARoot) {
    CloseKey();
    FRoot = ARoot;
}

bool TRegistry::OpenKeyReadOnly(const std::string& AKey) {
    const bool FromRoot = !AKey.empty() && AKey.front() == '\\';
    std::string Path = WithoutOuterSlashes(AKey);
    if (!FromRoot && FCurrent != nullptr) {
        // With "Software" open, "Classes" gives "Software\Classes" and an empty AKey opens
        // "Software" again. FCurrentPath is empty when the open key is the root itself; the path
        // then stands without a leading backslash.
        Path = Path.empty() ? FCurrentPath : FCurrentPath.empty() ? Path : FCurrentPath + "\\" + Path;
    }
    HKEY Opened = nullptr;
    if (::RegOpenKeyExA(RootHandle(FRoot), Path.c_str(), 0, KEY_READ, &Opened) != ERROR_SUCCESS) {
        return false;
    }
    // The old key is closed only after the new one has opened, so a failed call leaves the earlier
    // key and path in use.
    CloseKey();
    FCurrent = Opened;
    FCurrentPath = Path;
    return true;
}

void TRegistry::CloseKey() {
    if (FCurrent != nullptr) ::RegCloseKey(static_cast<HKEY>(FCurrent));
    FCurrent = nullptr;
    FCurrentPath.clear();
}

void TRegistry::GetKeyNames(TStringList& AList) const {
    AList.Clear();
    if (FCurrent == nullptr) return;
    const HKEY Key = static_cast<HKEY>(FCurrent);
    DWORD Longest = 0;
    if (::RegQueryInfoKeyA(Key, nullptr, nullptr, nullptr, nullptr, &Longest, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        Longest = 255;
    }
    std::vector<char> Name(Longest + 2);
    for (DWORD Index = 0;; ++Index) {
        // Must be set again on each pass: the call takes the buffer size here and overwrites it
        // with the length of the name.
        DWORD Length = static_cast<DWORD>(Name.size());
        const LONG Result = ::RegEnumKeyExA(Key, Index, Name.data(), &Length, nullptr, nullptr, nullptr,
                                            nullptr);
        if (Result == ERROR_MORE_DATA) {
            // A key added meanwhile with a longer name: grow and ask again.
            Name.resize(Name.size() * 2);
            // Cancels the loop's increment so that the same index is asked again; at 0 the
            // unsigned value wraps and the increment brings it back to 0.
            --Index;
            continue;
        }
        if (Result != ERROR_SUCCESS) break;
        AList.Add(std::string(Name.data(), Length));
    }
}

bool TRegistry::ValueExists(const std::string& AName) const {
    if (FCurrent == nullptr) return false;
    return ::RegQueryValueExA(static_cast<HKEY>(FCurrent), AName.c_str(), nullptr, nullptr, nullptr, nullptr) ==
           ERROR_SUCCESS;
}

std::string TRegistry::ReadString(const std::string& AName) const {
    if (FCurrent == nullptr) return std::string();
    const HKEY Key = static_cast<HKEY>(FCurrent);
    DWORD Type = 0;
    DWORD Size = 0;
    if (::RegQueryValueExA(Key, AName.c_str(), nullptr, &Type, nullptr, &Size) != ERROR_SUCCESS) {
        return std::string();
    }
    if (Type != REG_SZ && Type != REG_EXPAND_SZ) {
        throw ERegistryException("Invalid data type for '" + AName + "'");
    }
    std::string Text(Size + 1, '\0');
    DWORD Got = Size + 1;
    if (::RegQueryValueExA(Key, AName.c_str(), nullptr, &Type, reinterpret_cast<BYTE*>(Text.data()), &Got) !=
        ERROR_SUCCESS) {
        return std::string();
    }
    // The stored size counts the terminating zero when there is one.
    Text.resize(Got);
    // Cuts at the first zero: "abc" stored with its terminator has Got 4, Zero 3 and yields "abc".
    const size_t Zero = Text.find('\0');
    if (Zero != std::string::npos) Text.resize(Zero);
    return Text;
}
