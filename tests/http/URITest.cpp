// Splitting URIs into scheme, host, port, path, document and fragment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/IdURI.h"

TEST(URISplit, Cases) {
    struct Case {
        const char* Uri;
        const char* Scheme;
        const char* Host;
        const char* Port;
        const char* Dir;
        const char* Doc;
        const char* Fragment;
    };
    // The path is cut at its last slash before a fragment is looked for, so in /a#b/c the # stays
    // in the directory and the fragment is empty. In /a/doc?x=1#f#g the document part is
    // doc?x=1#f#g; its first # ends the document and the rest, f#g, is the fragment. A URI with a
    // host but no path still gets the directory "/".
    const std::vector<Case> Cases = {
        {"/make_call=+79998877666", "", "", "", "/", "make_call=+79998877666", ""},
        {"abc://srv:8080/a/b/c.html#top", "abc", "srv", "8080", "/a/b/", "c.html", "top"},
        {"abc://srv", "abc", "srv", "", "/", "", ""},
        {"abc://srv:81/p/q", "abc", "srv", "81", "/p/", "q", ""},
        {"abc://srv/", "abc", "srv", "", "/", "", ""},
        {"index.html", "", "", "", "/", "index.html", ""},
        {"\\dir\\file", "", "", "", "/dir/", "file", ""},
        {"", "", "", "", "/", "", ""},
        {"/a#b/c", "", "", "", "/a#b/", "c", ""},
        {"/a/b?x=1/2", "", "", "", "/a/b?x=1/", "2", ""},  // the last slash decides
        {"/a/doc?x=1#f#g", "", "", "", "/a/", "doc?x=1", "f#g"},
        {"/%41/x y", "", "", "", "/%41/", "x y", ""},        // no decoding
        {"/a/../b/./c", "", "", "", "/a/../b/./", "c", ""},  // no resolution
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Uri);
        // Each output starts as "x", so one that SplitUri leaves untouched fails even where the
        // expected part is empty.
        std::string Scheme = "x", Host = "x", Dir = "x", Doc = "x", Port = "x", Fragment = "x";
        SplitUri(C.Uri, Scheme, Host, Dir, Doc, Port, Fragment);
        EXPECT_EQ(Scheme, C.Scheme);
        EXPECT_EQ(Host, C.Host);
        EXPECT_EQ(Port, C.Port);
        EXPECT_EQ(Dir, C.Dir);
        EXPECT_EQ(Doc, C.Doc);
        EXPECT_EQ(Fragment, C.Fragment);

        // The object has to report the same parts as the free function for the same text, apart
        // from the directory of an empty text.
        const TIdURI Uri(C.Uri);
        EXPECT_EQ(Uri.Scheme(), C.Scheme);
        EXPECT_EQ(Uri.HostName(), C.Host);
        EXPECT_EQ(Uri.PortText(), C.Port);
        // An empty text is not assigned at construction, so nothing is split.
        EXPECT_EQ(Uri.DirPath(), *C.Uri ? C.Dir : "");
        EXPECT_EQ(Uri.DocName(), C.Doc);
        EXPECT_EQ(Uri.Fragment(), C.Fragment);
    }
}

TEST(URISplit, TheObjectKeepsTheNormalisedText) {
    TIdURI Uri;
    EXPECT_EQ(Uri.UriText(), "");
    // The backslashes are converted before the split: the host ends at what was a backslash, and
    // UriText returns the converted form, not the text passed in.
    Uri.AssignUri("http://h\\dir\\doc.txt");
    EXPECT_EQ(Uri.UriText(), "http://h/dir/doc.txt");
    EXPECT_EQ(Uri.HostName(), "h");
    EXPECT_EQ(Uri.DirPath(), "/dir/");
    EXPECT_EQ(Uri.DocName(), "doc.txt");
    // A second assignment replaces every part. The new text has neither scheme nor host, so "http"
    // and "h" from the first one must not linger.
    Uri.AssignUri("/other");
    EXPECT_EQ(Uri.HostName(), "");
    EXPECT_EQ(Uri.Scheme(), "");
    EXPECT_EQ(Uri.DocName(), "other");
}

TEST(URISplit, AnOutputMayAlsoBeTheInput) {
    std::string Text = "abc://srv/a/b";
    std::string Scheme, Host, Dir, Port, Fragment;
    // Text is both the URI to split and the document output. Clearing or writing that output
    // before the input has been read in full would lose the parts still to be found.
    SplitUri(Text, Scheme, Host, Dir, Text, Port, Fragment);
    EXPECT_EQ(Host, "srv");
    EXPECT_EQ(Dir, "/a/");
    EXPECT_EQ(Text, "b");
}

TEST(URINormalize, BackslashesBecomeSlashes) {
    // The string is changed in place and one for one: leading, inner and trailing backslashes are
    // replaced, and the slash already there is kept.
    std::string Text = "\\a\\b/c\\";
    NormalizeSlashes(Text);
    EXPECT_EQ(Text, "/a/b/c/");
}
