/*
 * Checks how a wished name becomes a file name, and how folder, name and extension are joined into
 * a path. The first two tests feed raw UTF-8 bytes in and compare the whole result or the error
 * text. The unique-name tests put real files into a temporary tree, since the answer depends on
 * what already exists there, so their writes and calls must stay in order.
 */
#include <gtest/gtest.h>

#include <string>

#include "ExtraBoostFilesystem/FileNames.h"

#include "ebf_test_support.h"

namespace fs = boost::filesystem;
using ExtraBoostFilesystem::Private::CreateCompatibleFileName;

namespace {

// A unit may take several bytes: Repeat("\xC3\xBC", 100) is 200 bytes but 100 code points, and the
// length cases rest on that difference.
std::string Repeat(const std::string& unit, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) {
        text += unit;
    }
    return text;
}

TEST(CompatibleFileNames, ReplacesAndCuts) {
    std::string const ellipsis = ExtraBoostFilesystem::kEllipsisChar;
    struct Case {
        std::string name;
        std::string compatible;
    };
    // Whitespace controls become spaces, and an empty name becomes an underscore. Up to 100 code
    // points stay whole; from 101 on, the first 100 are kept and the ellipsis comes on top.
    Case const cases[] = {
        {"", "_"},
        {"   ", "   "},
        {"a\tb", "a b"},
        {"l\ni\vn\fe\rs", "l i n e s"},
        {"report.pdf", "report_pdf"},
        {"a/b:c?", "a_b_c_"},
        {"\"*,./:;<=>?[\\]|", "_______________"},
        {"\x01\x1f\x7f", "\x01\x1f\x7f"},  // other control characters are kept
        {"caf\xC3\xA9", "caf\xC3\xA9"},    // «é» precomposed
        {"cafe\xCC\x81", "cafe\xCC\x81"},  // and decomposed, unchanged
        {Repeat("x", 100), Repeat("x", 100)},
        {Repeat("x", 101), Repeat("x", 100) + ellipsis},
        {Repeat("x", 150), Repeat("x", 100) + ellipsis},
        // The budget counts code points, replaced ones included.
        {Repeat("\xC3\xBC", 100), Repeat("\xC3\xBC", 100)},
        {Repeat(".", 99) + "\xF0\x9F\x98\x80" + "z",
         Repeat("_", 99) + "\xF0\x9F\x98\x80" + ellipsis},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CreateCompatibleFileName(c.name), c.compatible) << c.name;
    }
}

TEST(CompatibleFileNames, InvalidUtf8RaisesTheLibraryError) {
    struct Case {
        const char* name;
        const char* what;
    };
    // The first literal is split because b is a hex digit and would otherwise join the escape
    // \xFF.
    Case const cases[] = {
        {"a\xFF"
         "b",
         "Invalid UTF-8"},
        {"ab\xC3", "Not enough space"},
        {"\xED\xA0\x80", "Invalid code point"},      // a surrogate encoded in UTF-8
        {"\xF4\x90\x80\x80", "Invalid code point"},  // above U+10FFFF
    };
    for (const Case& c : cases) {
        // The message is compared as well as the throw, because it tells the kinds of bad input
        // apart.
        try {
            ExtraBoostFilesystem::CreatePathWithUTF8Name("/f", c.name, ".txt");
            ADD_FAILURE() << "no error for " << c.name;
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.what) << c.name;
        }
    }
}

TEST(FileNamePaths, ConversionsCopyTheText) {
    std::string const text = "/a b/caf\xC3\xA9";
    EXPECT_EQ(ExtraBoostFilesystem::ToUTF8String(fs::path(text)), text);
    EXPECT_EQ(ExtraBoostFilesystem::ToGenericUTF8String(fs::path(text)), text);
    EXPECT_EQ(ExtraBoostFilesystem::FromUTF8String(text).string(), text);
    EXPECT_EQ(ExtraBoostFilesystem::FromUNC(fs::path(text)).string(), text);
    EXPECT_EQ(ExtraBoostFilesystem::CreatePathWithUTF8Name("/f", "report", ".pdf").string(),
              "/f/report.pdf");
    // Cleaning touches the name alone: a:b becomes a_b, while the dots of .tar.gz stay.
    EXPECT_EQ(ExtraBoostFilesystem::CreatePathWithUTF8Name("/f/", "a:b", ".tar.gz").string(),
              "/f/a_b.tar.gz");
}

TEST(FileNamePaths, UniqueNamesCountFromTwo) {
    ebf_test::TempTree tree;
    fs::path const folder = tree.Root();
    EXPECT_EQ(ExtraBoostFilesystem::CreateUniquePathWithUTF8Name(folder, "n", ".txt"),
              folder / "n.txt");
    tree.Write("n.txt", "");
    EXPECT_EQ(ExtraBoostFilesystem::CreateUniquePathWithUTF8Name(folder, "n", ".txt"),
              folder / "n (2).txt");
    tree.Write("n (2).txt", "");
    tree.Folder("n (3).txt");  // a folder takes the name too
    EXPECT_EQ(ExtraBoostFilesystem::CreateUniquePathWithUTF8Name(folder, "n", ".txt"),
              folder / "n (4).txt");
    // The name is cleaned before the search, so n? looks for n_, which is free and needs no
    // number.
    EXPECT_EQ(ExtraBoostFilesystem::CreateUniquePathWithUTF8Name(folder, "n?", ""), folder / "n_");
}

TEST(FileNamePaths, UniqueNameSearchIsBounded) {
    ebf_test::TempTree tree;
    tree.Write("n", "");
    for (int n = 2; n <= ExtraBoostFilesystem::kMaxUniqueNameTries; ++n) {
        std::ofstream((tree.Root() / ("n (" + std::to_string(n) + ")")).string());
    }
    EXPECT_THROW(ExtraBoostFilesystem::CreateUniquePathWithUTF8Name(tree.Root(), "n", ""),
                 fs::filesystem_error);
    std::ofstream((tree.Root() / "n (7)").string());
    fs::remove(tree.Root() / "n (7)");
    // With n (7) gone, one candidate within the bound is free, and the search that threw before
    // now returns it.
    EXPECT_EQ(ExtraBoostFilesystem::CreateUniquePathWithUTF8Name(tree.Root(), "n", ""),
              tree.Root() / "n (7)");
}

}  // namespace
