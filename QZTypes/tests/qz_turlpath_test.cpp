#include <gtest/gtest.h>

#include <string>

#include "qz_exceptions.h"
#include "qz_tany.h"
#include "qz_tdict.h"
#include "qz_turl.h"

#include "qz_class_setup_test_support.h"

namespace {

::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new qztest::ClassesEnvironment<QZ_TString, QZ_TURL>);

QZ_TURL WithPath(char const* path) {
    QZ_TURL url(QZ_TString("tcp://srv/"));
    url.SetPath(QZ_TString(path));
    return url;
}

// ---------------------------------------------------------------------------------------------
// Parent, child, base and relative

TEST(URLPath, ParentAndChild) {
    EXPECT_EQ(WithPath("a/b/c").Parent().Path(), "a/b");
    EXPECT_EQ((*WithPath("a")).Path(), "");
    EXPECT_THROW(WithPath("").Parent(), QZ_EURLTopReached);

    QZ_TURL const withAll(QZ_TString("tcp://u:p@srv:5/a/b?q=1"));
    QZ_TURL const parent = withAll.Parent();
    EXPECT_EQ(parent.ToString(), "tcp://u:p@srv:5/a?q=1");

    struct Case {
        char const* path;
        char const* name;
        bool simplify;
        char const* result;  // null: QZ_EURLTopReached
    };
    Case const cases[] = {
        {"a", "x/../y", true, "a/y"},  {"a", "x/../y", false, "a/x/../y"},
        {"", "x", false, "/x"},        {"", "x", true, "x"},
        {"a", "../..", true, nullptr}, {"a", "./b//c/", true, "a/b/c"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " + " + c.name);
        QZ_TURL const url = WithPath(c.path);
        if (c.result == nullptr) {
            EXPECT_THROW(url.Child(QZ_TString(c.name), c.simplify), QZ_EURLTopReached);
            continue;
        }
        EXPECT_EQ(url.Child(QZ_TString(c.name), c.simplify).Path(), c.result);
        if (c.simplify) {
            EXPECT_EQ((url + QZ_TString(c.name)).Path(), c.result);
        }
        EXPECT_EQ(url.Path(), c.path);  // the original is unchanged
    }
}

TEST(URLPath, BasePlusRelative) {
    struct Case {
        char const* base;
        char const* relative;
        char const* path;  // null: QZ_EURLTopReached
    };
    Case const cases[] = {
        {"a/b", "./c/../d", "a/b/d"},
        {"a/b", "../../..", nullptr},
        {"a/b", "x/", "a/b/x"},
        {"a/b", "", "a/b"},
        {"", "/x", "/x"},
        {"a/b", "/x", "/x"},
        {"a/b", "../c", "a/c"},
        {"a/b", "x//y", "/y"},
        {"a", "x?y:z", "a/x?y:z"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " with " + c.relative);
        if (c.path == nullptr) {
            EXPECT_THROW(QZ_TURL(WithPath(c.base), QZ_TString(c.relative)), QZ_EURLTopReached);
        } else {
            EXPECT_EQ(QZ_TURL(WithPath(c.base), QZ_TString(c.relative)).Path(), c.path);
        }
    }
}

TEST(URLPath, Relative) {
    struct Case {
        char const* from;
        char const* to;
        char const* result;  // null: QZ_EURLIsNoRelative
    };
    Case const cases[] = {
        {"a/b/c", "a/x/y", "../../x/y"},
        {"a/b", "a", "../"},
        {"a", "a/b", "b"},
        {"a/x", "b/y", "/b/y"},
        {"a/b", "a/b", "."},
        {"", "a/b", "/a/b"},
        {"", "", "."},
        {"a/b/c", "a/b", "../"},
        {"a/b", "a/bc", "../bc"},
        {"ab", "ac", nullptr},
        {"abc/x", "abd/y", nullptr},
        {"a", "ab", nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        if (c.result == nullptr) {
            EXPECT_THROW(WithPath(c.from).Relative(WithPath(c.to)), QZ_EURLIsNoRelative);
            continue;
        }
        QZ_TString const relative = WithPath(c.from).Relative(WithPath(c.to));
        EXPECT_EQ(relative, c.result);
    }
    QZ_TURL const a(QZ_TString("TCP://SRV/a"));
    EXPECT_EQ(a.Relative(QZ_TURL(QZ_TString("tcp://srv/a/b"))), "b");
    EXPECT_THROW(a.Relative(QZ_TURL(QZ_TString("tcp://srv:1/a/b"))), QZ_EURLIsNoRelative);
    EXPECT_THROW(a.Relative(QZ_TURL(QZ_TString("udp://srv/a/b"))), QZ_EURLIsNoRelative);
    EXPECT_THROW(a.Relative(QZ_TURL(QZ_TString("tcp://other/a/b"))), QZ_EURLIsNoRelative);
}

// Applying the relative reference to the directory leads back to the target.
TEST(URLPath, RelativeResolvesBackToTheTarget) {
    char const* const paths[] = {"a/b/c", "a/x/y", "a", "a/b", "b/y", "a/b/c/d", "x"};
    for (char const* from : paths) {
        for (char const* to : paths) {
            SCOPED_TRACE(std::string(from) + " -> " + to);
            QZ_TURL const base = WithPath(from);
            QZ_TString relative;
            try {
                relative = base.Relative(WithPath(to));
            } catch (QZ_EURLIsNoRelative const&) {
                continue;
            }
            QZ_TURL resolved(base, relative);
            resolved.SetPath(resolved.Path());
            EXPECT_EQ(resolved.Path(), to) << relative.c_str();
        }
    }
}

TEST(URLPath, IsAncestorOf) {
    struct Case {
        char const* ancestor;
        char const* other;
        bool result;
    };
    Case const cases[] = {
        {"tcp://srv/a", "tcp://srv/a", true},      {"tcp://srv/a", "tcp://srv/a/b", true},
        {"tcp://srv/a", "tcp://srv/A/b", true},    {"tcp://srv/a", "tcp://srv/ab", false},
        {"tcp://srv/a", "tcp://srv/a/B", true},    {"tcp://srv/a/b", "tcp://srv/a/B/c", false},
        {"tcp://srv/a/b", "tcp://srv/a", false},   {"tcp://SRV/a", "TCP://srv/a/b", true},
        {"tcp://srv/a", "tcp://srv:2/a/b", false}, {"tcp://srv/a", "tcp://other/a/b", false},
        {"tcp://srv/", "tcp://srv/", true},        {"tcp://srv/", "tcp://srv/a", false},
        {"tcp://srv/a", "udp://srv/a/b", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.ancestor) + " of " + c.other);
        QZ_TURL const a{QZ_TString(c.ancestor)};
        QZ_TURL const o{QZ_TString(c.other)};
        EXPECT_EQ(a.IsAncestorOf(o), c.result);
        EXPECT_EQ(o.IsDescendantOf(a), c.result);
    }
    QZ_TURL const a(QZ_TString("tcp://srv/a"));
    EXPECT_TRUE(a.IsAncestorOf(QZ_TURL(QZ_TString("udp://srv/a/b")), true));
    // An empty path is an ancestor of a path that begins with "/".
    EXPECT_TRUE(WithPath("").IsAncestorOf(WithPath("").Child(QZ_TString("x"), false)));
    // A path ending in "/" (from Child without simplification).
    QZ_TURL const dir = WithPath("a").Child(QZ_TString("b/"), false);
    EXPECT_TRUE(dir.IsAncestorOf(WithPath("a/b/c")));
}

// ---------------------------------------------------------------------------------------------
// Parts of the last segment

TEST(URLPath, FileNameParts) {
    struct Case {
        char const* path;
        char const* pathName;  // null: QZ_EURLTopReached
        char const* fileName;
        char const* filePart;
        char const* extension;
    };
    Case const cases[] = {
        {"d/arch.tar.gz", "d", "arch.tar.gz", "arch.tar", ".gz"},
        {"d.x/file", "d.x", "file", "file", ""},
        {"d/.profile", "d", ".profile", "", ".profile"},
        {"a.txt", "", "a.txt", "a", ".txt"},
        {"", nullptr, "", "", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        QZ_TURL const url = WithPath(c.path);
        if (c.pathName == nullptr) {
            EXPECT_THROW(url.PathName(), QZ_EURLTopReached);
        } else {
            EXPECT_EQ(url.PathName(), c.pathName);
        }
        EXPECT_EQ(url.FileName(), c.fileName);
        EXPECT_EQ(url.FilePart(), c.filePart);
        EXPECT_EQ(url.Extension(), c.extension);
    }
}

TEST(URLPath, ReplacingParts) {
    EXPECT_EQ(WithPath("d/a.txt").SetExtension(QZ_TString("pdf")).Path(), "d/a.pdf");
    EXPECT_EQ(WithPath("d/a.txt").SetExtension(QZ_TString(".pdf")).Path(), "d/a.pdf");
    EXPECT_EQ(WithPath("a.txt").SetExtension(QZ_TString("pdf")).Path(), "/a.pdf");
    EXPECT_EQ(WithPath("d/a.txt").SetExtension(QZ_TString("")).Path(), "d/a.");
    EXPECT_EQ(WithPath("d/a.txt").SetFileName(QZ_TString("b.txt")).Path(), "d/b.txt");
    EXPECT_EQ(WithPath("d/a.txt").SetFilePart(QZ_TString("b")).Path(), "d/b.txt");
    EXPECT_EQ(WithPath("d/a.txt").SetPathName(QZ_TString("x/./y")).Path(), "x/y/a.txt");
    EXPECT_EQ(WithPath("d/a.txt").SetFileName(QZ_TString("..")).Path(), "");

    struct Refusal {
        char const* what;
        void (*call)(QZ_TURL&);
    };
    Refusal const fileNames[] = {
        {"SetFileName", [](QZ_TURL& u) { u.SetFileName(QZ_TString("x/y")); }},
        {"SetFilePart", [](QZ_TURL& u) { u.SetFilePart(QZ_TString("x/y")); }},
    };
    for (Refusal const& r : fileNames) {
        QZ_TURL url = WithPath("d/a.txt");
        EXPECT_THROW(r.call(url), QZ_EIllegalURLFileName) << r.what;
        EXPECT_EQ(url.Path(), "d/a.txt") << r.what;
    }
    for (char const* bad : {".tar.gz", "a/b", "tar.gz"}) {
        QZ_TURL url = WithPath("d/a.txt");
        EXPECT_THROW(url.SetExtension(QZ_TString(bad)), QZ_EIllegalURLExtension) << bad;
        EXPECT_EQ(url.Path(), "d/a.txt");
    }
    QZ_TURL empty = WithPath("");
    EXPECT_THROW(empty.SetFileName(QZ_TString("b")), QZ_EURLTopReached);
    EXPECT_THROW(empty.SetFilePart(QZ_TString("b")), QZ_EURLTopReached);
    EXPECT_THROW(empty.SetExtension(QZ_TString("b")), QZ_EURLTopReached);
    EXPECT_EQ(empty.SetPathName(QZ_TString("x")).Path(), "x");
}

// ---------------------------------------------------------------------------------------------
// Parameters

QZ_TURL WithParams(char const* params) {
    QZ_TURL url(QZ_TString("tcp://srv/p"));
    url.SetParams(QZ_TString(params));
    return url;
}

TEST(URLParams, DictionaryAndLookup) {
    QZ_TURL const url = WithParams("a=1&b&a=2&&b=&c");
    QZ_TDict const dict = url.ParamDict();
    EXPECT_EQ(dict.Entries(), 4u);
    EXPECT_EQ(*QZ_CastTo<QZ_TString>(&dict["a"]), "2");
    EXPECT_EQ(*QZ_CastTo<QZ_TString>(&dict["b"]), "");  // a later value replaces the bare name
    EXPECT_EQ(QZ_CastTo<QZ_TString>(&dict["c"]), nullptr);
    EXPECT_TRUE(dict.HasKey(""));

    struct Case {
        char const* name;
        bool found;
        char const* value;
    };
    Case const cases[] = {
        {"a", true, "1"}, {"b", true, ""}, {"c", true, ""}, {"A", false, ""}, {"d", false, ""},
    };
    for (Case const& c : cases) {
        QZ_TString value("unchanged");
        EXPECT_EQ(url.GetParam(QZ_TString(c.name), value), c.found) << c.name;
        EXPECT_EQ(value, c.found ? c.value : "unchanged") << c.name;
    }

    EXPECT_EQ(WithParams("n%20m=x%2Fy").Param(QZ_TString("n m")), "x/y");
    try {
        url.Param(QZ_TString("zz"));
        ADD_FAILURE() << "no exception";
    } catch (QZ_EURLParameterNotSet const& e) {
        EXPECT_EQ(e.QZ_Message(), "QZ_EURLParameterNotSet");
        auto const* name = QZ_CastTo<QZ_TString>(&e.QZ_Data());
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(*name, "zz");
    }
    EXPECT_TRUE(WithParams("").ParamDict().IsEmpty());
    EXPECT_EQ(WithParams("a&").ParamDict().Entries(), 1u);
    EXPECT_THROW(WithParams("a=b=c").ParamDict(), QZ_EIllegalURLEncoding);
    EXPECT_THROW(WithParams("a=x:y").Param(QZ_TString("a")), QZ_EIllegalURLEncoding);
}

TEST(URLParams, SettingRebuildsInDictionaryOrderEncoded) {
    EXPECT_EQ(WithParams("").SetParam(QZ_TString("k"), QZ_TString("a/b")).Params(), "k=a%2Fb");

    // The text after SetParam is the dictionary's own order of the same entries.
    QZ_TURL url = WithParams("z=1&y&x=%41");
    url.SetParam(QZ_TString("w w"), QZ_TString("&="));
    QZ_TDict expected = WithParams("z=1&y&x=%41").ParamDict();
    expected[QZ_TString("w w")] = QZ_TAny(QZ_TString("&="));
    QZ_TURL rebuilt = WithParams("");
    rebuilt.SetParamDict(expected);
    EXPECT_EQ(url.Params(), rebuilt.Params());
    EXPECT_EQ(url.Param(QZ_TString("w w")), "&=");
    EXPECT_EQ(url.Param(QZ_TString("x")), "A");
    EXPECT_EQ(url.Param(QZ_TString("y")), "");
    EXPECT_NE(url.Params().Find("w%20w=%26%3D"), -1);
    EXPECT_NE(url.Params().Find("x=A"), -1);

    QZ_TDict mixed;
    mixed.Add("n", QZ_TAny(7));
    QZ_TURL bare = WithParams("");
    EXPECT_EQ(bare.SetParamDict(mixed).Params(), "n");

    QZ_TDict badKey;
    badKey.Add(QZ_TAny(1), QZ_TAny(QZ_TString("v")));
    EXPECT_THROW(bare.SetParamDict(badKey), QZ_EIllegalCast);
}

}  // namespace
