#include "http/IdMimeTable.h"

#include "platform/Registry.h"

// The Windows registry holds the content types in two places under the
// classes root: each ".ext" key may carry a "Content Type" value, and each
// key below "MIME\Database\Content Type" (named after a content type) may
// carry its "Extension". A non-empty ASource names a key under the current
// user laid out like the classes root, so a private set of registrations can
// be read instead of the system's.
TIdContentTypeRegistrations ReadContentTypeRegistry(const std::string& ASource) {
    TIdContentTypeRegistrations Result;
    TRegistry Registry;
    TStringList Names;
    Registry.SetRootKey(ASource.empty() ? TRegistry::rkClassesRoot : TRegistry::rkCurrentUser);
    const std::string Root = ASource.empty() ? std::string() : "\\" + ASource;

    if (Registry.OpenKeyReadOnly(Root + "\\")) {
        Registry.GetKeyNames(Names);
        Registry.CloseKey();
    }
    for (int I = 0; I < Names.Count(); ++I) {
        const std::string Name = Names.Strings(I);
        if (Name.empty() || Name[0] != '.') continue;
        if (!Registry.OpenKeyReadOnly(Root + "\\" + Name)) continue;
        if (Registry.ValueExists("Content Type")) {
            Result.ExtensionKeys.emplace_back(Name, Registry.ReadString("Content Type"));
        }
        Registry.CloseKey();
    }

    const std::string Database = Root + "\\MIME\\Database\\Content Type";
    Names.Clear();
    if (Registry.OpenKeyReadOnly(Database)) {
        Registry.GetKeyNames(Names);
        Registry.CloseKey();
    }
    for (int I = 0; I < Names.Count(); ++I) {
        const std::string Type = Names.Strings(I);
        if (!Registry.OpenKeyReadOnly(Database + "\\" + Type)) continue;
        Result.DatabaseKeys.emplace_back(Type, Registry.ReadString("Extension"));
        Registry.CloseKey();
    }
    return Result;
}
