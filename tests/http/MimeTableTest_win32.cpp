// The MIME type table over the Windows registry: the system's own registrations, and a
// private set laid out like the classes root under the current user.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "http/IdMimeTable.h"

namespace {

TEST(MimeTableExtension, LastDotUnlessAPathSeparatorFollows) {
    const std::vector<std::pair<std::string, std::string>> Cases = {
        {"index.html", ".html"}, {"C:\\site\\INDEX.HTML", ".HTML"},
        {"a.b.html", ".html"},   {"readme", ""},
        {"dir.d\\file", ""},     {"C:file", ""},
        {"archive.", "."},
    };
    for (const auto& [Name, Extension] : Cases) EXPECT_EQ(TIdMimeTable::ExtensionOf(Name), Extension) << Name;
}

TEST(MimeTableSystem, LooksUpTheClassesRoot) {
    TIdMimeTable Table(true);
    EXPECT_EQ(Table.MediaTypeForFile("index.html"), "text/html");
    EXPECT_EQ(Table.MediaTypeForFile("C:\\site\\INDEX.HTML"), "text/html");
    EXPECT_EQ(Table.MediaTypeForFile("a.b.html"), "text/html");
    EXPECT_EQ(Table.MediaTypeForFile("picture.png"), "image/png");
    EXPECT_EQ(Table.MediaTypeForFile("data.qv-unknown-extension"), "application/octet-stream");
    EXPECT_GT(Table.ExtensionTypes().Count(), 0);
    EXPECT_GT(Table.DatabaseTypes().Count(), 0);
}

/// A private registry under HKEY_CURRENT_USER, removed again after each test.
class MimeTableRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        Source = "Software\\Quorvel Tests\\Classes-" + std::to_string(::GetCurrentProcessId()) + "-" +
                 std::to_string(::GetTickCount());
        SetValue(".html", "Content Type", "text/html");
        SetValue(".qvx", "", "qvxfile");  // an extension key without a content type
        SetValue("MIME\\Database\\Content Type\\application/x-qvx", "Extension", ".qvx");
        SetValue("MIME\\Database\\Content Type\\text/x-none", "", "");  // records no extension
        SetValue("notanextension", "Content Type", "text/wrong");
    }
    void TearDown() override { ::RegDeleteTreeA(HKEY_CURRENT_USER, Source.c_str()); }

    void SetValue(const std::string& AKey, const std::string& AName, const std::string& AValue) {
        HKEY Key = nullptr;
        ASSERT_EQ(::RegCreateKeyExA(HKEY_CURRENT_USER, (Source + "\\" + AKey).c_str(), 0, nullptr, 0, KEY_WRITE,
                                    nullptr, &Key, nullptr),
                  ERROR_SUCCESS);
        if (!AName.empty())
            ::RegSetValueExA(Key, AName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(AValue.c_str()),
                             static_cast<DWORD>(AValue.size() + 1));
        ::RegCloseKey(Key);
    }
    void DeleteKey(const std::string& AKey) {
        ::RegDeleteTreeA(HKEY_CURRENT_USER, (Source + "\\" + AKey).c_str());
    }

    std::string Source;
};

TEST_F(MimeTableRegistry, BothSourcesAreReadAndLookedUpInOrder) {
    TIdMimeTable Table(true, Source);
    EXPECT_EQ(Table.ExtensionTypes().Count(), 1);
    EXPECT_EQ(Table.ExtensionTypes().Values(".HTML"), "text/html");
    EXPECT_EQ(Table.DatabaseTypes().Values(".qvx"), "application/x-qvx");
    EXPECT_EQ(Table.MediaTypeForFile("C:\\site\\INDEX.HTML"), "text/html");
    EXPECT_EQ(Table.MediaTypeForFile("report.QVX"), "application/x-qvx");  // from the database
    // A database entry without an extension types no file: a name without one stays unknown.
    EXPECT_EQ(Table.MediaTypeForFile("readme"), "application/octet-stream");
    EXPECT_EQ(Table.MediaTypeForFile("notanextension"), "application/octet-stream");
}

TEST_F(MimeTableRegistry, AMissReadsTheRegistryAgainAndNothingIsEverRemoved) {
    TIdMimeTable Table(true, Source);
    SetValue(".qvnew", "Content Type", "text/x-new");
    DeleteKey(".html");
    EXPECT_EQ(Table.ExtensionTypes().Values(".qvnew"), "");
    // The first lookup misses the per-extension entries, reads everything again and then
    // finds nothing in the database: the new registration helps only the next lookup.
    EXPECT_EQ(Table.MediaTypeForFile("x.qvnew"), "application/octet-stream");
    EXPECT_EQ(Table.MediaTypeForFile("x.qvnew"), "text/x-new");
    EXPECT_EQ(Table.MediaTypeForFile("index.html"), "text/html");
}

TEST_F(MimeTableRegistry, WithoutFillingNothingIsKnownUntilTheFirstMiss) {
    TIdMimeTable Table(false, Source);
    EXPECT_EQ(Table.ExtensionTypes().Count(), 0);
    EXPECT_EQ(Table.MediaTypeForFile("a.qvx"), "application/x-qvx");
    EXPECT_EQ(Table.ExtensionTypes().Values(".html"), "text/html");
}

TEST(MimeTableMissing, ASourceThatDoesNotExistGivesNoEntries) {
    TIdMimeTable Table(true, "Software\\Quorvel Tests\\No Such Classes");
    EXPECT_EQ(Table.ExtensionTypes().Count(), 0);
    EXPECT_EQ(Table.MediaTypeForFile("index.html"), "application/octet-stream");
}

}  // namespace
