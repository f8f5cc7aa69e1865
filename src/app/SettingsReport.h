// SettingsReport.h - what the start-up log says about the settings file: which file was
// read, and what in it the program did not use.
#pragma once

#include <string>
#include <vector>

#include "platform/IniFile.h"

/// The start-up line that names the settings file: read, not found (the defaults are
/// used), or there but unreadable (then AReason is the system's reason, and no server
/// may start on defaults the user did not choose).
std::string SettingsFileLine(const TIniFile& ASettings, TIniFile::TFileState AState,
                             const std::string& AReason);

/// One line for each section and each key of the file that no read asked for (a section
/// repeated, whose later copies are never read, included), with the section where a
/// known key belongs when it was written in another. Call after every setting was read.
std::vector<std::string> UnusedSettings(const TIniFile& ASettings);

/// The line for a value that is not used: "[Section] Key=Value " + AWhy + ": AUsed is used".
std::string UnusedValueLine(const std::string& ASection, const std::string& AKey, const std::string& AValue,
                            const std::string& AWhy, int AUsed);
