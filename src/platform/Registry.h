#pragma once

#include <string>

#include "platform/Exception.h"
#include "platform/StringList.h"

/// A registry operation that failed on the data it found ("Invalid data type for '%s'").
class ERegistryException : public Exception {
public:
    using Exception::Exception;
};

/// Read access to the Windows registry: one root key, at most one open key.
///
/// Paths: one beginning with "\" is taken from the root; any other is taken
/// relative to the open key, or to the root when no key is open. Closes its
/// key when destroyed. One thread at a time.
class TRegistry {
public:
    /// The predefined roots this system reads.
    enum TRootKey { rkClassesRoot, rkCurrentUser };

    TRegistry();
    ~TRegistry();
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;

    /// Closes the open key and changes the root.
    void SetRootKey(TRootKey ARoot);
    TRootKey RootKey() const noexcept { return FRoot; }

    /// Opens a key for reading (closing the one open before); false when it
    /// does not exist or may not be read.
    bool OpenKeyReadOnly(const std::string& AKey);
    void CloseKey();
    bool HasOpenKey() const noexcept { return FCurrent != nullptr; }
    /// The path of the open key from the root, without leading "\".
    const std::string& CurrentPath() const noexcept { return FCurrentPath; }

    /// Replaces AList's content with the names of the open key's subkeys
    /// (empty when no key is open).
    void GetKeyNames(TStringList& AList) const;
    /// True when the open key has a value of that name ("" is the default value).
    bool ValueExists(const std::string& AName) const;
    /// The text of a named value; "" when absent. Raises ERegistryException
    /// when the value is not text.
    std::string ReadString(const std::string& AName) const;

private:
    void* FCurrent = nullptr;  // the open key (an HKEY), null when none
    std::string FCurrentPath;
    TRootKey FRoot = rkCurrentUser;
};
