#include "http/IdMimeTable.h"

#include <fstream>

namespace {

const char* const DefaultRegistryPath = "/etc/mime.types";

bool IsFieldBlank(char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; }

std::vector<std::string> SplitFields(const std::string& ALine) {
    std::vector<std::string> Fields;
    size_t I = 0;
    while (I < ALine.size()) {
        while (I < ALine.size() && IsFieldBlank(ALine[I])) ++I;
        const size_t Start = I;
        while (I < ALine.size() && !IsFieldBlank(ALine[I])) ++I;
        if (I > Start) Fields.push_back(ALine.substr(Start, I - Start));
    }
    return Fields;
}

}  // namespace

// The POSIX registry is a mime.types file: one content type per line,
// followed by its extensions without dots; "#" starts a comment. Every
// (extension, type) pair is a per-extension registration; each type with
// its first extension (or none) is a database entry.
TIdContentTypeRegistrations ReadContentTypeRegistry(const std::string& ASource) {
    TIdContentTypeRegistrations Result;
    std::ifstream In(ASource.empty() ? std::string(DefaultRegistryPath) : ASource, std::ios::binary);
    if (!In) return Result;

    std::string Line;
    while (std::getline(In, Line)) {
        const size_t Hash = Line.find('#');
        if (Hash != std::string::npos) Line.erase(Hash);
        const std::vector<std::string> Fields = SplitFields(Line);
        if (Fields.empty()) continue;
        const std::string& Type = Fields[0];
        for (size_t I = 1; I < Fields.size(); ++I) {
            Result.ExtensionKeys.emplace_back("." + Fields[I], Type);
        }
        Result.DatabaseKeys.emplace_back(Type, Fields.size() > 1 ? "." + Fields[1] : std::string());
    }
    return Result;
}
