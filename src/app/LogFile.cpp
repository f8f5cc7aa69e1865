#include "app/LogFile.h"

#include "platform/AppendFile.h"
#include "platform/SysUtils.h"

namespace {

std::string OnOneLine(const std::string& ALine) {
    std::string Result;
    Result.reserve(ALine.size());
    for (std::string::size_type I = 0; I < ALine.size(); ++I) {
        if (ALine[I] == '\r' || ALine[I] == '\n') {
            // CR LF is one break, and so one blank.
            if (ALine[I] == '\r' && I + 1 < ALine.size() && ALine[I + 1] == '\n') ++I;
            Result += ' ';
        } else {
            Result += ALine[I];
        }
    }
    return Result;
}

}  // namespace

TLogFile::TLogFile(std::string AFileName, int64_t ARotateSize, int AKeptFiles)
    : FFileName(std::move(AFileName)), FRotateSize(ARotateSize), FKeptFiles(AKeptFiles) {}

TLogFile::~TLogFile() = default;

std::string TLogFile::Write(const std::string& ALine) {
    std::scoped_lock Guard(FLock);
    if (FGivenUp) return std::string();
    // The platform's own line end, so that the file reads well in the system's editor.
    const std::string Record = LocalTimeStamp() + " " + OnOneLine(ALine) + LineBreak();
    const auto Length = static_cast<int64_t>(Record.size());
    try {
        // Deleted or moved away by another program (a clean-up, a rotation of its own):
        // the lines go on under the name the settings give.
        if (FFile && !FFile->IsStillAtName()) FFile.reset();
        if (!FFile) Open();
        // A line longer than the limit still goes into a file of its own rather than
        // rotating away an empty one.
        if (FFile->Size() > 0 && FFile->Size() + Length > FRotateSize) {
            Rotate();
            Open();
        }
        // After a record that was cut off, this one still starts a line of its own.
        FFile->Append(FFile->EndsWithLineEnd() ? Record : LineBreak() + Record);
        return std::string();
    } catch (const Exception& E) {
        FFile.reset();
        FGivenUp = true;
        return "Log file " + FFileName + " cannot be written, no more lines go to it: " + E.Message();
    }
}

void TLogFile::Open() { FFile = std::make_unique<TAppendFile>(FFileName); }

void TLogFile::Rotate() {
    // Closed first: the system will not rename a file this process holds open on Windows.
    FFile.reset();
    for (int I = FKeptFiles - 1; I >= 1; --I) {
        const std::string Older = FFileName + "." + std::to_string(I);
        // A missing older file is a log that has not rotated that often yet.
        if (FileExists(Older)) RenameFile(Older, FFileName + "." + std::to_string(I + 1));
    }
    if (!RenameFile(FFileName, FFileName + ".1"))
        throw Exception("the file cannot be renamed to " + FFileName +
                        ".1: " + SystemErrorText(LastSystemError()));
}
