// fuzz_settings.cpp - the settings reader on any file, asked for the bridge's own keys
// and for a section and key taken from the input.
//
// Input: a section name, a key name (each led by its length), then the file's bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "platform/IniFile.h"
#include "platform/SysUtils.h"

namespace {

/// One file per fuzzing process, rewritten for every input; removed at exit.
const std::string& SettingsPath() {
    static const std::string Path = [] {
        const char* Dir = std::getenv("TMPDIR");
        std::string Template = std::string(Dir != nullptr && *Dir != '\0' ? Dir : "/tmp") +
                               "/qv-fuzz-ini-XXXXXX";
        const int Descriptor = mkstemp(Template.data());
        FuzzCheck(Descriptor >= 0, "cannot create the settings file");
        close(Descriptor);
        static std::string Removed;
        Removed = Template;
        std::atexit([] { std::remove(Removed.c_str()); });
        return Template;
    }();
    return Path;
}

void WriteFile(const std::string& APath, std::string_view ABytes) {
    std::FILE* File = std::fopen(APath.c_str(), "wb");
    FuzzCheck(File != nullptr, "cannot write the settings file");
    if (!ABytes.empty()) std::fwrite(ABytes.data(), 1, ABytes.size(), File);
    std::fclose(File);
}

void CheckKey(const TIniFile& AIni, const std::string& ASection, const std::string& AKey) {
    const std::string Missing("\x01missing");
    const std::string Value = AIni.ReadString(ASection, AKey, Missing);
    const bool Exists = AIni.ValueExists(ASection, AKey);
    if (!Exists) {
        FuzzCheck(Value == Missing, "a missing key without its default");
    } else {
        FuzzCheck(Value.size() <= TIniFile::MaxValueLength, "a value past the length limit");
        FuzzCheck(Value.find_first_of("\r\n") == std::string::npos, "a value holding a line end");
    }
    const int Number = AIni.ReadInteger(ASection, AKey, -77);
    FuzzCheck(Number == (Exists ? StrToIntDef(Value, -77) : -77), "the number disagrees with the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TFuzzInput Input(Data, Size);
    const std::string Section = Input.ShortText();
    const std::string Key = Input.ShortText();
    WriteFile(SettingsPath(), Input.Rest());

    const TIniFile Ini(SettingsPath());
    CheckKey(Ini, "Telnet", "Host");
    CheckKey(Ini, "Telnet", "Port");
    CheckKey(Ini, "Telnet", "Delay");
    CheckKey(Ini, "HTTP", "Port");
    CheckKey(Ini, Section, Key);
    return 0;
}
