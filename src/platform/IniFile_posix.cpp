#include "platform/IniFile.h"

#include <fstream>
#include <iterator>

bool TIniFile::ReadFileText(std::string& Text) const {
    // Settings paths are written the Windows way ("dir\Options.ini").
    std::string path = FFileName;
    for (char& c : path)
        if (c == '\\') c = '/';
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    Text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}
