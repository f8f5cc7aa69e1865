/*
 * Finds a setting by scanning the file's text from the top on each call. Lookup loads everything
 * through ReadFileText, then walks the lines, switching on at the first matching section header
 * and stopping at the matching key or the next header. Value is written only when the key is
 * found.
 */
#include "platform/IniFile.h"

#include <fstream>
#include <iterator>

#include "platform/SysUtils.h"

namespace {

// Blanks here are spaces and tabs; the format knows no other.
std::string TrimBlanks(const std::string& S) {
    size_t b = 0, e = S.size();
    while (b < e && (S[b] == ' ' || S[b] == '\t')) ++b;
    while (e > b && (S[e - 1] == ' ' || S[e - 1] == '\t')) --e;
    // For a text of blanks only, b has reached e and the result is empty.
    return S.substr(b, e - b);
}

}  // namespace

bool TIniFile::Lookup(const std::string& Section, const std::string& Ident, std::string& Value) const {
    std::string text;
    if (!ReadFileText(text)) return false;
    size_t pos = 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;  // byte-order mark

    const std::string wantSection = TrimBlanks(Section);
    const std::string wantKey = TrimBlanks(Ident);
    bool sectionSeen = false;  // the first matching section was entered
    bool inSection = false;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        std::string line = TrimBlanks(text.substr(pos, end - pos));
        pos = end;
        // Taking an optional CR and then an optional LF makes CRLF, a lone LF and a lone CR each
        // count as one line end.
        if (pos < text.size() && text[pos] == '\r') ++pos;
        if (pos < text.size() && text[pos] == '\n') ++pos;

        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            // Text after ']' is ignored, so "[ Main ]x" names "Main"; without a ']' the rest of
            // the line is the name.
            size_t close = line.find(']');
            std::string name = TrimBlanks(
                line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            if (inSection) return false;  // only the first matching section counts
            inSection = !sectionSeen && CompareTextLocale(name, wantSection) == 0;
            if (inSection) sectionSeen = true;
            continue;
        }
        if (!inSection) continue;
        // The first '=' splits the line: "a=b=c" is key "a" with value "b=c".
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (CompareTextLocale(TrimBlanks(line.substr(0, eq)), wantKey) != 0) continue;
        std::string v = TrimBlanks(line.substr(eq + 1));
        // The size check keeps a lone quote from matching itself as a pair. Blanks inside the
        // quotes survive, as trimming came before.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        if (v.size() > MaxValueLength) v.resize(MaxValueLength);
        Value = v;
        return true;
    }
    return false;
}

bool TIniFile::ReadFileText(std::string& Text) const {
    // Settings paths are written the Windows way ("dir\Options.ini").
    std::string path = FFileName;
    for (char& c : path)
        if (c == '\\') c = '/';
    // Binary mode leaves the line ends untouched for Lookup to split.
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    Text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}
