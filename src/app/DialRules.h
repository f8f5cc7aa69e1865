// DialRules.h - what the bridge accepts from a call request before it dials.
#pragma once

#include <cstdint>
#include <string>

/// The texts the bridge answers and logs with.
inline constexpr const char* UsageText = "How to use: GET /make_call=9876543210";
inline constexpr const char* CallReceivedText = "Request for a set of numbers was received";
inline constexpr const char* InvalidNumberText = "Invalid telephone number";
inline constexpr const char* MethodRefusedText = "Call not placed: use GET";
/// The methods whose call requests dial, as the Allow header lists them.
inline constexpr const char* DialMethods = "GET";

/// Whether a request path asks for a call: "make_call=" anywhere but at its start.
bool IsCallPath(const std::string& APath);
/// Whether a call request made with AMethod (upper case) may dial.
bool DialsOnMethod(const std::string& AMethod);
/// The number with each "%" and two hex digits turned into that byte; anything else,
/// "+" and a "%" without two hex digits included, is kept as it stands.
std::string DecodeNumber(const std::string& AText);

/// The number's printable form for the log: bytes below 32, 127, 255 and the backslash
/// are written as escapes (\xNN, \\), and so are the bytes of the UTF-8 characters that
/// show nothing or turn the text's direction (C1 controls, direction marks, embeddings,
/// overrides and isolates, line and paragraph separators): no raw control byte ever
/// reaches the log, and no line there reads differently from what it holds.
std::string EscapeForLog(const std::string& AText);
/// Whether a number may go into a softphone command line: no byte below 32, no 127, no
/// 255 (a Telnet command) and no "&" (the softphone runs "&"-separated commands).
bool IsSafeNumber(const std::string& ANumber);
/// Whether a port setting reaches the socket as the value that is logged.
bool IsValidPort(int32_t APort);
