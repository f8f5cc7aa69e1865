// The bridge's settings on Windows: Options.ini of the working directory, read by the
// system's profile reader, which needs the file's full path.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "PeerProcess.h"
#include "app/Base.h"
#include "app/MainView.h"
#include "platform/IniFile.h"
#include "platform/MainThread.h"
#include "platform/SysUtils.h"

namespace {

class TRecordingView : public TMainView {
public:
    // Lines keeps the whole log in order, whereas Status below holds only the latest text.
    void AppendLog(const std::string& ALine) override { Lines.push_back(ALine); }
    void SetStatusLine(const std::string& AText) override { Status = AText; }
    std::vector<std::string> Lines;
    std::string Status;
};

/// Runs the test in a working directory of its own, as the program would be started.
class WindowsSettings : public ::testing::Test {
protected:
    // The old directory is noted before the change, since TearDown needs it to go back.
    void SetUp() override {
        Before = GetCurrentDir();
        ASSERT_TRUE(::SetCurrentDirectoryA(Dir.Path().c_str()));
    }
    // Windows does not remove a directory that is a process's current one, so the test steps out
    // of it here, before the member Dir is destroyed.
    void TearDown() override {
        Settings.reset();
        ::SetCurrentDirectoryA(Before.c_str());
    }
    TTempDir Dir;
    std::string Before;
};

TEST_F(WindowsSettings, OptionsComeFromTheFullPathInTheWorkingDirectory) {
    const int Port = FreeTcpPort();
    Dir.WriteFile("Options.ini", "[Telnet]\r\nHost=\r\nPort=0x1F90\r\nDelay=-1\r\n[HTTP]\r\nPort=" +
                                     std::to_string(Port) + "\r\n");
    OpenSettings();
    ASSERT_NE(Settings, nullptr);
    EXPECT_EQ(Settings->FileName(), Dir.Path() + "\\Options.ini");
    EXPECT_EQ(Settings->FileName()[1], ':') << "a bare name would be read from the Windows directory";

    TRecordingView View;
    {
        TMainForm Form(View);
        CheckSynchronize(0);
        EXPECT_EQ(View.Status,
                  "How to use: GET http://ip_or_domain:" + std::to_string(Port) + "/make_call=+79998877666");
        EXPECT_EQ(View.Lines,
                  (std::vector<std::string>{"Settings read from " + Dir.Path() + "\\Options.ini",
                                            "WEB server start on " + std::to_string(Port) + " port",
                                            "Telnet host: ", "Telnet port: 8080", "Telnet delay: 4294967295",
                                            "Every machine that can reach port " + std::to_string(Port) +
                                                " can make calls: set [HTTP] Bind=127.0.0.1 to take calls from "
                                                "this PC only, or [HTTP] User and Password"}));
    }
}

TEST_F(WindowsSettings, AnotherWorkingDirectoryGivesTheDefaults) {
    Dir.WriteFile("Options.ini", "[Telnet]\r\nHost=elsewhere\r\n[HTTP]\r\nPort=abc\r\n");
    TTempDir Other;
    ASSERT_TRUE(::SetCurrentDirectoryA(Other.Path().c_str()));
    // This directory has no Options.ini, so each read gives back the default passed to it.
    OpenSettings();
    EXPECT_EQ(Settings->ReadString("Telnet", "Host", "127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(Settings->ReadInteger("Telnet", "Port", 50600), 50600);
    EXPECT_EQ(Settings->ReadInteger("Telnet", "Delay", 200), 200);
    ASSERT_TRUE(::SetCurrentDirectoryA(Dir.Path().c_str()));
    // The path is settled when the settings are opened, so changing the directory alone would not
    // bring the other file in.
    OpenSettings();
    EXPECT_EQ(Settings->ReadString("Telnet", "Host", "127.0.0.1"), "elsewhere");
    EXPECT_EQ(Settings->ReadInteger("HTTP", "Port", 8080), 8080);  // does not convert
}

TEST_F(WindowsSettings, UnicodeFilesOfBothByteOrdersAreReadByTheSystemsReader) {
    // Notepad's "Unicode" and "Unicode big endian".
    for (const bool Big : {false, true}) {
        std::string Bytes = Big ? "\xFE\xFF" : "\xFF\xFE";
        for (const char C : std::string("[HTTP]\r\nBind=127.0.0.1\r\nUser=crm\r\n")) {
            if (Big) Bytes += '\0';
            Bytes += C;
            if (!Big) Bytes += '\0';
        }
        Dir.WriteFile("Options.ini", Bytes);
        OpenSettings();
        EXPECT_EQ(Settings->ReadString("HTTP", "Bind", ""), "127.0.0.1") << Big;
        EXPECT_EQ(Settings->ReadString("HTTP", "User", ""), "crm") << Big;
        EXPECT_EQ(Settings->ReadSections(), std::vector<std::string>{"HTTP"}) << Big;
        EXPECT_EQ(Settings->ReadSectionKeys("http"), (std::vector<std::string>{"Bind", "User"})) << Big;
    }
}

TEST_F(WindowsSettings, AFolderInTheFilesPlaceIsUnreadableNotMissing) {
    ASSERT_TRUE(::CreateDirectoryA((Dir.Path() + "\\Options.ini").c_str(), nullptr));
    OpenSettings();
    std::string Reason;
    EXPECT_EQ(Settings->Probe(Reason), TIniFile::fsUnreadable);
    EXPECT_NE(Reason, "");
    EXPECT_EQ(Settings->ReadFailure(), Reason);
}

}  // namespace
