// The MIME type table over the system's content-type registry.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PeerProcess.h"
#include "http/IdMimeTable.h"

namespace {

// Tabs, single blanks and runs of blanks all separate fields here. Six extensions are filed: html,
// htm, shtml, txt, text and png. Were the text after # not dropped, its words would be counted as
// extensions too. The types without an extension stand once between entries and once at the end,
// so both positions are covered.
const char* const Fixture =
    "# a registry in the system's format\n"
    "text/html\t\t\t\thtml htm shtml\n"
    "text/plain   txt TEXT  # trailing comment\n"
    "\n"
    "application/x-first-noext\n"
    "image/png png\n"
    "application/x-last-noext\n";

}  // namespace

TEST(MimeTableSystem, LooksUpTheSystemRegistry) {
    TIdMimeTable Table(true);
    // The assertion stops the test here, because with a sparse registry the html, png and txt
    // cases below would fail one by one and hide the real cause.
    ASSERT_GT(Table.ExtensionTypes().Count(), 100) << "/etc/mime.types missing or empty";
    struct Case {
        const char* File;
        const char* Type;
    };
    // A dot counts only within the last part of the path. In dir.d\Makefile the backslash comes
    // after the dot, and in drive.c:file the colon does, so both names have no extension and get
    // the fallback type. Case is ignored in the lookup.
    const std::vector<Case> Cases = {
        {"index.html", "text/html"},
        {"C:\\site\\INDEX.HTML", "text/html"},
        {"a.b.html", "text/html"},
        {"/srv/www/logo.png", "image/png"},
        {"notes.TXT", "text/plain"},
        {"archive.qv-unknown-extension", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"dir.d\\Makefile", "application/octet-stream"},
        {"drive.c:file", "application/octet-stream"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.File);
        EXPECT_EQ(Table.MediaTypeForFile(C.File), C.Type);
    }
}

TEST(MimeTableFixture, ExtensionsAndDatabaseEntriesAreFilledFromTheFile) {
    TTempDir Dir;
    TIdMimeTable Table(true, Dir.WriteFile("mime.types", Fixture));
    EXPECT_EQ(Table.ExtensionTypes().Values(".htm"), "text/html");
    EXPECT_EQ(Table.ExtensionTypes().Values(".shtml"), "text/html");
    EXPECT_EQ(Table.ExtensionTypes().Values(".text"), "text/plain");
    EXPECT_EQ(Table.ExtensionTypes().Count(), 6);
    // Each type with its first extension; types without one are not filed.
    EXPECT_EQ(Table.DatabaseTypes().Values(".html"), "text/html");
    // Only html, the first extension on the text/html line, is filed in the database map. The
    // three types with an extension therefore give three entries there, against six in the
    // extension map.
    EXPECT_EQ(Table.DatabaseTypes().Values(".htm"), "");
    EXPECT_EQ(Table.DatabaseTypes().Count(), 3);
    EXPECT_EQ(Table.MediaTypeForFile("Makefile"), "application/octet-stream");
    EXPECT_EQ(Table.MediaTypeForFile("page.HTM"), "text/html");
}

TEST(MimeTableFixture, AMissReadsTheRegistryAgainAndNothingIsEverRemoved) {
    TTempDir Dir;
    const std::string Path = Dir.WriteFile("mime.types", Fixture);
    TIdMimeTable Table(true, Path);
    EXPECT_EQ(Table.MediaTypeForFile("x.qv"), "application/octet-stream");

    Dir.WriteFile("mime.types", "application/x-quorvel qv\n");  // html and the rest are gone
    // The earlier miss on the same name is not remembered. This call misses in memory, reads the
    // rewritten file and answers from it at once. The reload adds to what is held, so .html from
    // the first read still resolves afterwards.
    EXPECT_EQ(Table.MediaTypeForFile("x.qv"), "application/x-quorvel");
    EXPECT_EQ(Table.MediaTypeForFile("x.html"), "text/html");
}

TEST(MimeTableFixture, TheDatabaseIsConsultedAfterTheExtensions) {
    TTempDir Dir;
    // With no initial fill and no file at that path, a reload after a miss adds nothing, so the
    // entries set by hand below are the sole source of answers.
    TIdMimeTable Table(false, Dir.Path() + "/absent.types");
    EXPECT_EQ(Table.ExtensionTypes().Count(), 0);
    Table.DatabaseTypes().SetValues(".zzz", "x-db/zzz");
    Table.ExtensionTypes().SetValues(".yyy", "x-ext/yyy");
    // The same extension is put in both maps with different types, which makes the precedence
    // visible: a.yyy gives x-ext/yyy, while a.zzz is absent from the extension map and falls
    // through to the database.
    Table.DatabaseTypes().SetValues(".yyy", "x-db/yyy");
    EXPECT_EQ(Table.MediaTypeForFile("a.zzz"), "x-db/zzz");
    EXPECT_EQ(Table.MediaTypeForFile("a.yyy"), "x-ext/yyy");
    EXPECT_EQ(Table.MediaTypeForFile("a.html"), "application/octet-stream");
}

TEST(MimeTableFixture, AMissingRegistryGivesNoEntriesAndNoError) {
    TTempDir Dir;
    std::unique_ptr<TIdMimeTable> Table;
    ASSERT_NO_THROW(Table = std::make_unique<TIdMimeTable>(true, Dir.Path() + "/none"));
    EXPECT_EQ(Table->ExtensionTypes().Count(), 0);
    EXPECT_EQ(Table->MediaTypeForFile("index.html"), "application/octet-stream");
}

TEST(MimeTableThreads, LookupsAndReloadsOnManyThreadsAgree) {
    TTempDir Dir;
    TIdMimeTable Table(true, Dir.WriteFile("mime.types", Fixture));
    std::atomic<int> Wrong{0};
    std::vector<std::thread> Threads;
    for (int T = 0; T < 8; ++T) {
        // T is captured by value because the loop goes on changing it while the threads run. Table
        // and Wrong are shared by reference, and Wrong is atomic because all eight threads may
        // increment it.
        Threads.emplace_back([&Table, &Wrong, T] {
            for (int I = 0; I < 300; ++I) {
                // Every other lookup misses and reloads both maps.
                if (Table.MediaTypeForFile("f" + std::to_string(T) + ".html") != "text/html") ++Wrong;
                if (Table.MediaTypeForFile("f.unknown") != "application/octet-stream") ++Wrong;
                if (Table.MediaTypeForFile("f.png") != "image/png") ++Wrong;
            }
        });
    }
    // Joining comes before the count is read, so the total covers every lookup, and before the
    // locals that the threads refer to are destroyed.
    for (std::thread& Th : Threads) Th.join();
    EXPECT_EQ(Wrong.load(), 0);
}
