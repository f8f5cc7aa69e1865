#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Exception.h"

/// Stream failures: a short ReadBuffer ("Stream read error"), a short
/// WriteBuffer ("Stream write error"), a file that cannot be opened
/// ("Cannot open file \"%s\". %s") or created ("Cannot create file \"%s\". %s").
class EStreamError : public Exception {
public:
    using Exception::Exception;
};
class EReadError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EFOpenError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
public:
    using EStreamError::EStreamError;
};

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

/// A sequence of bytes with a read/write position. Not thread-safe.
class TStream {
public:
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;
    virtual ~TStream();

    /// Reads up to Count bytes at the position; returns how many were read (0 at the end).
    virtual int64_t Read(void* Buffer, int64_t Count) = 0;
    /// Writes Count bytes at the position; returns how many were written.
    virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
    /// Moves the position; returns the new position. The position may pass the end.
    virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;

    int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(int64_t APosition) { Seek(APosition, soBeginning); }
    virtual int64_t Size();
    virtual void SetSize(int64_t NewSize) = 0;

    /// Read exactly Count bytes or raise EReadError.
    void ReadBuffer(void* Buffer, int64_t Count);
    /// Write exactly Count bytes or raise EWriteError.
    void WriteBuffer(const void* Buffer, int64_t Count);
    /// Copies Count bytes from Source's position; Count 0 copies all of Source
    /// from its beginning. Returns the count copied; a short source raises EReadError.
    int64_t CopyFrom(TStream& Source, int64_t Count);
};

/// A growable byte block in memory. Clear releases the memory.
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    ~TMemoryStream() override;

    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t Size() override { return static_cast<int64_t>(FData.size()); }
    /// Grows (zero-filled) or shrinks; the position stays unless beyond the new end.
    void SetSize(int64_t NewSize) override;

    /// The bytes (valid until the size changes); null when empty.
    uint8_t* Memory() noexcept { return FData.empty() ? nullptr : FData.data(); }
    const uint8_t* Memory() const noexcept { return FData.empty() ? nullptr : FData.data(); }
    /// Size 0, position 0, memory released.
    void Clear();
    /// Replaces the content by all of Source (from its beginning); position 0.
    void LoadFromStream(TStream& Source);
    void SaveToStream(TStream& Dest);
    void LoadFromFile(const std::string& FileName);
    void SaveToFile(const std::string& FileName);

private:
    /// The block's own length: its members use it rather than the overridable Size(), so
    /// that a descendant showing only part of the block keeps them working on all of it.
    int64_t DataSize() const noexcept { return static_cast<int64_t>(FData.size()); }

    std::vector<uint8_t> FData;
    int64_t FPosition = 0;
};

/// File open modes; combine one access mode with one share mode.
enum : unsigned {
    fmOpenRead = 0x0000,
    fmOpenWrite = 0x0001,
    fmOpenReadWrite = 0x0002,
    fmShareExclusive = 0x0010,
    fmShareDenyWrite = 0x0020,
    fmShareDenyNone = 0x0040,
    fmCreate = 0xFF00,  ///< create or truncate, read/write
    /// Open or create without truncating, for writing only; every write goes to the end
    /// of the file, and others may read, write, rename or delete it meanwhile.
    fmAppend = 0xFE00,
};

/// A stream on a file. On POSIX the share modes are not enforced (files are
/// always shared). Raises EFOpenError / EFCreateError when the file cannot be
/// opened or created.
class TFileStream : public TStream {
public:
    TFileStream(const std::string& FileName, unsigned Mode);
    ~TFileStream() override;

    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(int64_t NewSize) override;

    const std::string& FileName() const noexcept { return FFileName; }
    /// The platform file handle (a descriptor on POSIX).
    intptr_t Handle() const noexcept { return FHandle; }

private:
    std::string FFileName;
    intptr_t FHandle = -1;
};

/// A stream over a byte string.
class TStringStream : public TStream {
public:
    explicit TStringStream(std::string AString = std::string());
    ~TStringStream() override;

    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t Size() override { return static_cast<int64_t>(FData.size()); }
    void SetSize(int64_t NewSize) override;

    const std::string& DataString() const noexcept { return FData; }
    /// Reads up to Count bytes from the position.
    std::string ReadString(int64_t Count);
    /// Writes S at the position.
    void WriteString(const std::string& S);

private:
    std::string FData;
    int64_t FPosition = 0;
};
