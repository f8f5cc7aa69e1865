#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/StringList.h"

/// The system's content-type registrations as read at one moment.
struct TIdContentTypeRegistrations {
    /// Per-extension registrations: (".ext", content type), in the order the
    /// system lists them.
    std::vector<std::pair<std::string, std::string>> ExtensionKeys;
    /// Entries of the content-type database: (content type, its extension
    /// with the dot, or "" when it records none), in the order listed.
    std::vector<std::pair<std::string, std::string>> DatabaseKeys;
};

/// Reads the system's content-type registry afresh. ASource names where it
/// lives when not the system default (on POSIX the path of a mime.types
/// file; empty means /etc/mime.types). A registry that is missing or cannot
/// be read yields no registrations. Safe on any thread.
TIdContentTypeRegistrations ReadContentTypeRegistry(const std::string& ASource);

/// Maps a file name to a content type by its extension, from the system's
/// content-type registry. It has no built-in entries; a lookup that misses
/// reads the registry again before it gives up with
/// "application/octet-stream".
///
/// Thread safe: lookups from several threads may run at once, and a reload
/// (on a miss, or an explicit LoadFromRegistry) waits for running lookups
/// and holds back new ones while it rewrites the maps.
class TIdMimeTable {
public:
    /// With AFillNow the registry is read at once. ARegistrySource: see
    /// ReadContentTypeRegistry (empty for the system's own).
    explicit TIdMimeTable(bool AFillNow = true, std::string ARegistrySource = std::string());
    virtual ~TIdMimeTable();
    TIdMimeTable(const TIdMimeTable&) = delete;
    TIdMimeTable& operator=(const TIdMimeTable&) = delete;

    /// Adds or replaces entries of both maps from the registry; never removes any.
    virtual void LoadFromRegistry();

    /// The content type for AFileName (a name or a path): its per-extension
    /// registration, else (after a reload) the database entry for the
    /// extension, else "application/octet-stream". Extensions match
    /// without regard to case.
    std::string MediaTypeForFile(const std::string& AFileName);

    /// The extension part of AFileName: from its last "." on, provided no
    /// "\" or ":" follows that dot; "" otherwise.
    static std::string ExtensionOf(const std::string& AFileName);

    /// extension=content type, from the database entries. Direct access is
    /// not guarded: use it only while no lookup runs on another thread.
    TStringList& DatabaseTypes() noexcept { return *FDatabaseTypes; }
    /// extension=content type, from the per-extension registrations. Same
    /// rule as DatabaseTypes.
    TStringList& ExtensionTypes() noexcept { return *FExtensionTypes; }

    const std::string& RegistrySource() const noexcept { return FRegistrySource; }

private:
    std::string FRegistrySource;
    // FLock guards the contents of FExtensionTypes and FDatabaseTypes
    // (shared for lookups, exclusive for reloads).
    mutable std::shared_mutex FLock;
    std::unique_ptr<TStringList> FExtensionTypes;
    std::unique_ptr<TStringList> FDatabaseTypes;
};
