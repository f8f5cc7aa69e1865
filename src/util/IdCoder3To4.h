#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/IdCoder.h"

/// Cuts the first line off the front of AText and returns it without its
/// line end: the line ends at the earliest CR LF, LF or CR; a text with no
/// line end is cut whole.
std::string CutLine(std::string& AText);

/// Codes groups of 3 bytes as 4 characters of a 64-character alphabet.
class TId3To4Coder : public TIdASCIICoder {
public:
    explicit TId3To4Coder(TComponent* AOwner = nullptr);
    ~TId3To4Coder() override;

    /// The 4 alphabet characters for the bytes AB1, AB2, AB3.
    std::string EncodeGroup(uint8_t AB1, uint8_t AB2, uint8_t AB3) const;
    /// Appends the 3 bytes coded by the characters AC1..AC4; raises
    /// EIdTableNotFound for a character outside the alphabet.
    void DecodeGroup(char AC1, char AC2, char AC3, char AC4, std::string& AOut) const;

protected:
    /// Encodes the whole groups of 3 of AData (from AFrom, ALength bytes)
    /// onto AOut; returns how many bytes were coded.
    size_t EncodeWholeGroups(const std::string& AData, size_t AFrom, size_t ALength, std::string& AOut) const;
    /// Encodes the last 1 or 2 bytes padded with zero bytes: the 4 characters.
    std::string EncodePaddedGroup(const std::string& ABytes) const;
    /// Appends the bytes of a last group of 2 or 3 characters (the missing
    /// ones read as index 0); with AKeepLowBits, bits of the last character
    /// that no whole byte holds follow as one more byte when they are not 0.
    void DecodeShortGroup(const std::string& AChars, bool AKeepLowBits, std::string& AOut) const;
};

/// The base64 alphabet of the MIME standard with "=" padding.
extern const char* const Base64Alphabet;
/// The uuencode alphabet, backquote form: value 0 is "`", 1 to 63 are the
/// characters 33 to 95.
extern const char* const UUAlphabet;
/// The xxencode alphabet.
extern const char* const XXAlphabet;

/// Base64 encoding; output without line breaks unless AppendLineEnd is set.
class TIdBase64Encoder : public TId3To4Coder {
public:
    explicit TIdBase64Encoder(TComponent* AOwner = nullptr);
    ~TIdBase64Encoder() override;

    void CodeFullBuffer() override;
    void CodeRemainder() override;
};

/// Base64 decoding. Line breaks (CR, LF) are ignored; any other character
/// outside the alphabet raises EIdTableNotFound and nothing of the buffer
/// being decoded is handed out.
class TIdBase64Decoder : public TId3To4Coder {
public:
    explicit TIdBase64Decoder(TComponent* AOwner = nullptr);
    ~TIdBase64Decoder() override;

    void CodeFullBuffer() override;
    void CodeRemainder() override;
};

/// uuencoding: a "begin <mode> <name>" line, data lines of up to 63 bytes
/// each led by their length character, the zero-length line and "end".
/// Each item is one line (with CR LF while AppendLineEnd is set, the default).
class TIdUUEncoder : public TId3To4Coder {
public:
    explicit TIdUUEncoder(TComponent* AOwner = nullptr);
    ~TIdUUEncoder() override;

    void CodeFullBuffer() override;
    void CodeRemainder() override;
    /// Hands out the header lines (the table first when SendAlphabet is set).
    virtual void EmitHeader();

    bool SendAlphabet() const noexcept { return FSendAlphabet; }
    void SetSendAlphabet(bool AValue) noexcept { FSendAlphabet = AValue; }
    bool HeaderPending() const noexcept { return FHeaderPending; }
    void SetHeaderPending(bool AValue) noexcept { FHeaderPending = AValue; }
    /// The file mode written in the header, as its three octal digits read
    /// as a decimal number (644).
    int32_t FileMode() const noexcept { return FFileMode; }
    void SetFileMode(int32_t AValue) noexcept { FFileMode = AValue; }

private:
    void EmitDataLines(size_t ACount, bool APadLast);

    bool FSendAlphabet = false;
    bool FHeaderPending = true;
    int32_t FFileMode = 644;
};

/// uudecoding: reads the header (an optional table, then "begin <mode>
/// <name>"), then the data lines up to the zero-length line and "end".
/// Header and data problems never raise: they set HadError and fill
/// ErrorList. Only a character outside the alphabet raises EIdTableNotFound.
///
/// Notices: 5 file name, 41 table found, 42 "begin " found, 43 no "begin "
/// after a table, 44 zero-length line, 45 "end" line, 47 file mode, 48 file
/// mode invalid.
class TIdUUDecoder : public TId3To4Coder {
public:
    explicit TIdUUDecoder(TComponent* AOwner = nullptr);
    ~TIdUUDecoder() override;

    void CodeFullBuffer() override;
    void CodeRemainder() override;
    /// Clears what ResetCoder clears and the end-of-data state; the header
    /// state stays.
    void ResetCoder() override;
    /// Works through the buffered header text by HeaderState.
    virtual void ParseHeader();

    bool HeaderPending() const noexcept { return FHeaderPending; }
    int32_t FileMode() const noexcept { return FFileMode; }
    /// Problems found, in order; owned by the decoder.
    TStringList& ErrorList() noexcept { return *FErrorList; }
    bool HadError() const noexcept { return FHadError; }
    /// Set once the zero-length line was read; later input is ignored until
    /// ResetCoder.
    bool DataEnded() const noexcept { return FDataEnded; }
    int32_t HeaderState() const noexcept { return FHeaderState; }
    int32_t DataBufferSize() const noexcept { return FDataBufferSize; }

private:
    void AddError(const std::string& AText);
    void StartModeField(const std::string& ARest);
    void FinishModeField();
    /// Decodes the buffered data lines; AFinal at the end of the input.
    void DecodeDataLines(bool AFinal);

    bool FHeaderPending = true;
    int32_t FFileMode = 644;
    std::unique_ptr<TStringList> FErrorList;
    bool FHadError = false;
    bool FDataEnded = false;
    bool FEndLinePending = false;  // the line after the zero-length line is still to come
    int32_t FHeaderState = 0;
    int32_t FDataBufferSize = 4096;
    std::string FModeText;   // the file-mode field read so far (first 4 characters)
    size_t FModeLength = 0;  // its full length
};

/// xxencoding: the UU format with the xxencode alphabet.
class TIdXXEncoder : public TIdUUEncoder {
public:
    explicit TIdXXEncoder(TComponent* AOwner = nullptr);
    ~TIdXXEncoder() override;
};

/// xxdecoding: the UU format with the xxencode alphabet.
class TIdXXDecoder : public TIdUUDecoder {
public:
    explicit TIdXXDecoder(TComponent* AOwner = nullptr);
    ~TIdXXDecoder() override;
};
