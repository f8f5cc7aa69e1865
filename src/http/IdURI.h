#pragma once

#include <string>

/// Turns every backslash of AText into a slash, leaving the second byte of a
/// double-byte character alone.
void NormalizeSlashes(std::string& AText);

/// Splits AUri textually into scheme, host, directory path, document name,
/// port and fragment. No percent-decoding, no validation, no resolution of
/// "." or ".."; a query stays part of the document name. DirPath always
/// begins with "/" and ends at the last "/" of the path. Safe on any thread.
void SplitUri(const std::string& AUri, std::string& AScheme, std::string& AHostName, std::string& ADirPath,
              std::string& ADocName, std::string& APortText, std::string& AFragment);

/// A URI split into its parts. Belongs to one thread at a time.
class TIdURI {
public:
    /// A non-empty AUri is assigned at once.
    explicit TIdURI(const std::string& AUri = std::string());

    /// Stores AUri (backslashes turned into slashes) and splits it.
    void AssignUri(const std::string& AUri);

    /// What follows the last "/" of the path, up to the first "#".
    const std::string& DocName() const noexcept { return FDocName; }
    /// What precedes "://"; empty without "://".
    const std::string& Scheme() const noexcept { return FScheme; }
    /// The whole text as assigned, slashes normalised.
    const std::string& UriText() const noexcept { return FUriText; }
    /// What follows the first ":" of the host part.
    const std::string& PortText() const noexcept { return FPortText; }
    /// From the start of the path up to and including its last "/".
    const std::string& DirPath() const noexcept { return FDirPath; }
    /// The host part before its first ":".
    const std::string& HostName() const noexcept { return FHostName; }
    /// What follows the first "#" of the document part.
    const std::string& Fragment() const noexcept { return FFragment; }

    static void NormalizeSlashes(std::string& AText) { ::NormalizeSlashes(AText); }
    static void SplitUri(const std::string& AUri, std::string& AScheme, std::string& AHostName,
                         std::string& ADirPath, std::string& ADocName, std::string& APortText,
                         std::string& AFragment) {
        ::SplitUri(AUri, AScheme, AHostName, ADirPath, ADocName, APortText, AFragment);
    }

private:
    std::string FDocName;
    std::string FScheme;
    std::string FUriText;
    std::string FPortText;
    std::string FDirPath;
    std::string FHostName;
    std::string FFragment;
};
