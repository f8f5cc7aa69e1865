// LogFile.h - the log lines kept in a file, so that they outlast the window.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class TAppendFile;

/// Appends log lines to a file, each after a local ISO 8601 time stamp and a blank, and
/// rotates the file by size: before a line would take it past RotateSize, the file
/// becomes FileName.1, an older FileName.1 becomes FileName.2 and so on up to KeptFiles,
/// the oldest being dropped. A line break inside a line is written as a blank, so that
/// every record of the file is one line that starts with its time.
///
/// The file is created readable by its owner and group only. A file deleted or moved away
/// while the program runs is opened again by its name at the next line. A record is
/// written whole or not at all, and one after a record cut off (an earlier crash) starts a
/// line of its own, so every line of the file starts with its time.
///
/// A file that cannot be opened, written or rotated is given up for the rest of the run:
/// Write returns the one line that says so with the system's reason, once, and writes
/// nothing from then on.
///
/// Threading: Write may be called from any thread; each line is stamped and written
/// whole under one lock, so lines never mix and the stamps in the file only go forward.
class TLogFile {
public:
    static constexpr int64_t DefaultRotateSize = 1024 * 1024;
    static constexpr int DefaultKeptFiles = 3;

    explicit TLogFile(std::string AFileName, int64_t ARotateSize = DefaultRotateSize,
                      int AKeptFiles = DefaultKeptFiles);
    ~TLogFile();
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;

    /// Appends ALine. Returns the line that reports the file as unwritable the one time
    /// that happens, and the empty text otherwise.
    std::string Write(const std::string& ALine);

private:
    /// Opens the file on first use and after a rotation; raises the stream's error.
    void Open();
    void Rotate();

    const std::string FFileName;
    const int64_t FRotateSize;
    const int FKeptFiles;

    std::mutex FLock;  // guards everything below
    std::unique_ptr<TAppendFile> FFile;
    bool FGivenUp = false;
};
