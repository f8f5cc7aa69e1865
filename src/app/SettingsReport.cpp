/*
 * Words the start-up log's lines about the settings file. Nothing here writes to the log or
 * changes a setting: the functions only return text. What counts as known is not a fixed list but
 * the section and key pairs the settings object recorded as asked for, so a key whose read has not
 * happened yet would be reported as unknown.
 */
#include "app/SettingsReport.h"

#include <map>
#include <set>

#include "app/DialRules.h"
#include "platform/SysUtils.h"

namespace {

// Ends in "=" so that a value can follow directly, as in UnusedValueLine.
std::string Entry(const std::string& ASection, const std::string& AKey) {
    return "[" + EscapeForLog(ASection) + "] " + EscapeForLog(AKey) + "=";
}

}  // namespace

std::string SettingsFileLine(const TIniFile& ASettings, TIniFile::TFileState AState,
                             const std::string& AReason) {
    const std::string& Name = ASettings.FileName();
    switch (AState) {
        case TIniFile::fsRead: return "Settings read from " + Name;
        // Only the wording is done here; keeping the server from starting is up to the caller.
        case TIniFile::fsUnreadable:
            return "Settings file " + Name + " cannot be read (" + AReason + "): the WEB server is not started";
        case TIniFile::fsMissing: break;
    }
    // Editors that hide extensions save "Options.ini" as this.
    const std::string Hidden = FileExists(Name + ".txt")
                                   ? " (" + Name + ".txt is not read: its name ends in .txt)"
                                   : std::string();
    return "No settings file " + Name + ": the defaults are used" + Hidden;
}

std::vector<std::string> UnusedSettings(const TIniFile& ASettings) {
    // By lower-case name: sections and keys ignore case.
    std::map<std::string, std::string> KnownSections;        // section -> as the program spells it
    std::map<std::string, std::set<std::string>> KnownKeys;  // section -> keys
    std::map<std::string, std::string> HomeOfKey;            // key -> "[Section]" where it belongs
    for (const auto& [Section, Key] : ASettings.AskedKeys()) {
        KnownSections.emplace(LowerCaseAscii(Section), Section);
        KnownKeys[LowerCaseAscii(Section)].insert(LowerCaseAscii(Key));
        // emplace keeps the first entry, so a key asked for in several sections is attributed to
        // the one AskedKeys gives first.
        HomeOfKey.emplace(LowerCaseAscii(Key), "[" + Section + "]");
    }
    auto Hint = [&](const std::string& AKey, const std::string& ASection) {
        const auto Home = HomeOfKey.find(LowerCaseAscii(AKey));
        // Looking up an unknown section here adds an empty set to KnownKeys; that does not make
        // the section known, as this is decided by KnownSections.
        if (Home == HomeOfKey.end() || KnownKeys[LowerCaseAscii(ASection)].count(LowerCaseAscii(AKey)) != 0)
            return std::string();
        return " (" + EscapeForLog(AKey) + " is a key of " + Home->second + ")";
    };
    std::vector<std::string> Lines;
    std::set<std::string> Seen;
    for (const std::string& Section : ASettings.ReadSections()) {
        const std::string Lower = LowerCaseAscii(Section);
        if (!Seen.insert(Lower).second) {
            Lines.push_back("[" + EscapeForLog(Section) +
                            "] appears twice in the settings file: only the first is read");
            continue;
        }
        const std::vector<std::string> Keys = ASettings.ReadSectionKeys(Section);
        if (KnownSections.count(Lower) == 0) {
            std::string Hints;
            // Hints are strung together, each with its own leading space; keys not known anywhere
            // add nothing. With AllowOrigin asked for in [HTTP] but written in [Web], the line for
            // [Web] ends in " (AllowOrigin is a key of [HTTP])".
            for (const std::string& Key : Keys) Hints += Hint(Key, Section);
            Lines.push_back("[" + EscapeForLog(Section) +
                            "] is not a section Quorvel knows: its keys are ignored" + Hints);
            continue;
        }
        std::set<std::string> KeysSeen;
        for (const std::string& Key : Keys) {
            // Repetition is tested first, so an unknown key listed as Foo, foo gives one "not a
            // key" line and one "appears twice" line.
            if (!KeysSeen.insert(LowerCaseAscii(Key)).second)
                Lines.push_back(Entry(Section, Key) + " appears twice: only the first is read");
            else if (KnownKeys[Lower].count(LowerCaseAscii(Key)) == 0)
                Lines.push_back(Entry(Section, Key) + " is not a key Quorvel knows: it is ignored" +
                                Hint(Key, Section));
        }
    }
    return Lines;
}

std::string UnusedValueLine(const std::string& ASection, const std::string& AKey, const std::string& AValue,
                            const std::string& AWhy, int AUsed) {
    // The format has no comments after a value; people write them anyway.
    const std::string Hint = AValue.find(';') != std::string::npos ? " (a comment must be on a line of its own)"
                                                                   : std::string();
    // A value of "80 ; web" contains a semicolon and so gets the hint after the number used
    // instead.
    return Entry(ASection, AKey) + EscapeForLog(AValue) + " " + AWhy + ": " + std::to_string(AUsed) +
           " is used" + Hint;
}
