// AppendFile.h - a file that grows by whole records, for logs.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Exception.h"

/// A file opened for appending, created when missing (readable and writable by its owner,
/// readable by its group, nothing for others, where the system has such modes: a log may
/// name callers and numbers). Each Append lands whole at the end or not at all: a write
/// the system takes only in part (a full disk) is cut off again, so the file never ends
/// in a torn record. Failures raise EPlatformError whose message is the system's reason.
///
/// Others may read, rename and delete the file while it is open; IsStillAtName tells
/// when the name no longer leads to it. (On Windows the file is open only while a record
/// is written, so that deleting or renaming it takes effect at once.)
///
/// Threading: one thread at a time (the owner locks).
class TAppendFile {
public:
    explicit TAppendFile(const std::string& AFileName);
    ~TAppendFile();
    TAppendFile(const TAppendFile&) = delete;
    TAppendFile& operator=(const TAppendFile&) = delete;

    /// The file's size in bytes, as of the last record written.
    int64_t Size() const noexcept { return FSize; }
    /// Whether the file ends with a line end (an empty file does): otherwise its last
    /// record was cut off (by a crash, or a failed write that could not be undone), and
    /// the next one must start a line of its own.
    bool EndsWithLineEnd() const noexcept { return FEndsWithLineEnd; }
    /// Writes ABytes at the end, all of them, or raises with the file as it was.
    void Append(const std::string& ABytes);
    /// False once the file has been deleted, or moved or replaced under its name.
    bool IsStillAtName() const;

private:
    std::string FFileName;
    intptr_t FHandle;  // the open file; none is kept between records on Windows
    int64_t FSize = 0;
    bool FEndsWithLineEnd = true;
};
