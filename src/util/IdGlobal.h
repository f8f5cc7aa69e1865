#pragma once

#include <cstdint>
#include <string>

#include "platform/SysUtils.h"

class TThread;

/// Shared text, time, file and thread helpers. Texts are byte strings;
/// positions count from 1 and 0 means "not found". All are safe to call from
/// any thread at once; the only process-wide state is the FirstPos strategy,
/// fixed before the first call from the platform's lead-byte set.

/// Returns the text of AInput before the first ADelim; with ARemove, AInput
/// keeps only what follows that delimiter. Without a delimiter the whole
/// input comes back and (with ARemove) AInput becomes empty. Without ARemove,
/// AInput is never changed.
std::string CutToken(std::string& AInput, const std::string& ADelim, bool ARemove = true);

/// Position of the first occurrence of ASubStr in AText (exact bytes), or 0.
/// With a double-byte code page a match never starts on a trailing byte.
/// An empty ASubStr gives 0.
int FirstPos(const std::string& ASubStr, const std::string& AText);

/// Position of the last occurrence of ASubStr (ignoring case) that begins at
/// or before AStart (-1: from the end), or 0.
int LastPos(const std::string& ASubStr, const std::string& AText, int AStart = -1);

/// The locale comparison of the two whole texts, ignoring case.
bool EqualsIgnoreCase(const std::string& A, const std::string& B);

/// The value of a hexadecimal digit, -1 for any other character.
int HexDigitValue(char c);

/// Form decoding: "+" becomes a blank, "%hh" the byte hh (1..255); bad or
/// zero escapes vanish, as does a "%" at the end.
std::string DecodeUrlText(const std::string& AText);

bool IsDigitChar(char C);

int32_t MinInt(int32_t A, int32_t B);

/// Size of the file in bytes, opened read-only and shared; raises the
/// platform's EFOpenError when the file cannot be opened.
int32_t FileSizeByPath(const std::string& APath);

/// Plain sleep of the calling thread; dispatches nothing.
void PauseMs(uint32_t AMs);

/// True on the thread that started the program.
bool OnMainThread();

/// True when the caller runs on AThread's operating-system thread.
bool IsCallingThread(const TThread* AThread);

/// The plain and the double-byte-aware first-occurrence searches, both
/// exposed so each can be checked; FirstPos uses one of them.
int FirstPosPlain(const std::string& ASubStr, const std::string& AText);
int FirstPosLeadByteAware(const std::string& ASubStr, const std::string& AText, const TLeadByteSet& ALeadBytes);
