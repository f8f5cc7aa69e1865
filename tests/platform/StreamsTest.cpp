/*
 * Covers the stream classes over memory, strings and files. They share a position that reads,
 * writes and seeks move, and the tests check it together with size and content at the edges: short
 * reads, gaps, shrinking and failed opens.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "PeerProcess.h"
#include "platform/Streams.h"

namespace {

TEST(MemoryStream, WritesGrowReadsStopAtEnd) {
    TMemoryStream m;
    EXPECT_EQ(m.Memory(), nullptr);
    m.WriteBuffer("hello", 5);
    m.WriteBuffer(" world", 6);
    EXPECT_EQ(m.Size(), 11);
    EXPECT_EQ(m.Position(), 11);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.Memory()), 11), "hello world");

    m.SetPosition(6);
    char buf[16] = {};
    // 16 bytes are asked for but 11 - 6 = 5 remain, so Read returns the short count. The zeroed
    // buffer ends the text for the string comparison.
    EXPECT_EQ(m.Read(buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(m.Read(buf, 1), 0);
    m.SetPosition(8);
    // ReadBuffer is all or nothing: from position 8 only 3 bytes are left, so asking for 4 raises
    // where Read would return 3.
    EXPECT_THROW(m.ReadBuffer(buf, 4), EReadError);

    // Writing past the end fills the gap with zero bytes.
    m.Seek(2, soEnd);
    // The position is 11 + 2 = 13, so bytes 11 and 12 become zero, the mark lands at 13 and the
    // size grows to 14.
    m.WriteBuffer("!", 1);
    EXPECT_EQ(m.Size(), 14);
    EXPECT_EQ(m.Memory()[11], 0);
    EXPECT_EQ(m.Memory()[13], '!');
}

TEST(MemoryStream, SetSizeAndClear) {
    TMemoryStream m;
    m.SetSize(100000);
    EXPECT_EQ(m.Size(), 100000);
    m.SetPosition(100000);
    m.SetSize(10);
    // Shrinking below the position pulls it back to the new end.
    EXPECT_EQ(m.Position(), 10);
    m.Clear();
    EXPECT_EQ(m.Size(), 0);
    EXPECT_EQ(m.Position(), 0);
    EXPECT_EQ(m.Memory(), nullptr);
}

TEST(Streams, CopyFromWholeOrPart) {
    TStringStream src(std::string(70000, 'x') + "tail");
    TMemoryStream dst;
    src.SetPosition(123);
    EXPECT_EQ(dst.CopyFrom(src, 0), 70004);  // 0: all of it, from the start
    EXPECT_EQ(dst.Size(), 70004);
    src.SetPosition(70000);
    TMemoryStream part;
    EXPECT_EQ(part.CopyFrom(src, 4), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(part.Memory()), 4), "tail");
    src.SetPosition(70002);
    // From 70002 only 2 of the 4 bytes exist; an explicit count must be met in full or it raises.
    EXPECT_THROW(part.CopyFrom(src, 4), EReadError);
}

TEST(StringStream, DataStringReflectsWrites) {
    TStringStream s("abc");
    s.Seek(0, soEnd);
    // The explicit length keeps the zero byte, where a C string would end at it.
    s.WriteString(std::string("d\0e", 3));
    EXPECT_EQ(s.DataString(), std::string("abcd\0e", 6));
    s.SetPosition(1);
    EXPECT_EQ(s.ReadString(2), "bc");
    // ReadString returns what is left when asked for too much, here the 3 bytes from position 3
    // on.
    EXPECT_EQ(s.ReadString(100), std::string("d\0e", 3));
}

TEST(FileStream, CreateWriteReopenRead) {
    TTempDir dir;
    std::string path = dir.Path() + "/f.bin";
    {
        TFileStream f(path, fmCreate);
        f.WriteBuffer("0123456789", 10);
    }
    TFileStream r(path, fmOpenRead | fmShareDenyNone);
    EXPECT_EQ(r.Size(), 10);
    // Others may write the file while it is open for reading.
    {
        TFileStream w(path, fmOpenReadWrite | fmShareDenyNone);
        w.Seek(0, soEnd);
        w.WriteBuffer("ab", 2);
    }
    // The reader sees the growth from 10 to 12 made through the other handle, so its size is not
    // fixed at opening.
    EXPECT_EQ(r.Size(), 12);
    char buf[4] = {};
    r.SetPosition(10);
    r.ReadBuffer(buf, 2);
    EXPECT_EQ(std::string(buf, 2), "ab");
    TMemoryStream m;
    m.LoadFromFile(path);
    EXPECT_EQ(m.Size(), 12);
}

TEST(FileStream, OpenFailuresRaiseWithTheFileName) {
    TTempDir dir;
    std::string missing = dir.Path() + "/missing";
    try {
        TFileStream f(missing, fmOpenRead);
        FAIL();
    } catch (const EFOpenError& e) {
        EXPECT_NE(e.Message().find("Cannot open file \"" + missing + "\"."), std::string::npos) << e.Message();
    }
    // A directory exists but cannot be opened as a file; a missing parent directory makes creation
    // fail with the other exception type.
    EXPECT_THROW(TFileStream(dir.Path(), fmOpenRead), EFOpenError);
    EXPECT_THROW(TFileStream(dir.Path() + "/no/such/dir", fmCreate), EFCreateError);
}

}  // namespace
