#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "qz_exceptions.h"
#include "qz_turl.h"
#include "qz_volumes.h"

#include "qz_roundtrip_test_support.h"

#include "qz_class_setup_test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new qztest::ClassesEnvironment<QZ_TString, QZ_TURL>);

struct Parts {
    char const* protocol;
    char const* user;
    char const* password;
    char const* host;
    unsigned port;
    char const* path;
    char const* params;
};

void ExpectParts(QZ_TURL const& url, Parts const& p) {
    EXPECT_EQ(url.Protocol(), p.protocol);
    EXPECT_EQ(url.User(), p.user);
    EXPECT_EQ(url.Password(), p.password);
    EXPECT_EQ(url.Host(), p.host);
    EXPECT_EQ(url.Port(), p.port);
    EXPECT_EQ(url.Path(), p.path);
    EXPECT_EQ(url.Params(), p.params);
}

// ---------------------------------------------------------------------------------------------
// Grammar

TEST(URLGrammar, TextsSplitIntoTheSevenParts) {
    struct Case {
        char const* text;
        Parts parts;
    };
    Case const cases[] = {
        {"tcp://srv", {"tcp", "", "", "srv", 0, "", ""}},
        {"tcp://srv:8080/", {"tcp", "", "", "srv", 8080, "", ""}},
        {"tcp://srv:0x1F/", {"tcp", "", "", "srv", 31, "", ""}},
        {"tcp://srv:010/", {"tcp", "", "", "srv", 8, "", ""}},
        {"tcp://srv:/", {"tcp", "", "", "srv", 0, "", ""}},
        {"tcp://srv: +7/", {"tcp", "", "", "srv", 7, "", ""}},
        {"tcp://srv:12ab/", {"tcp", "", "", "srv", 12, "", ""}},
        {"tcp://srv:-1/", {"tcp", "", "", "srv", 4294967295u, "", ""}},
        {"tcp://srv:4294967297/", {"tcp", "", "", "srv", 1, "", ""}},
        {"file:///Users/me/a%20b", {"file", "", "", "", 0, "Users/me/a b", ""}},
        {"tcp://u:p%20w@srv:80/a/b", {"tcp", "u", "p w", "srv", 80, "a/b", ""}},
        {"tcp://u@srv/x", {"tcp", "u", "", "srv", 0, "x", ""}},
        {"tcp://u@srv", {"tcp", "", "", "u@srv", 0, "", ""}},
        {"tcp://a@b@srv/x", {"tcp", "a", "", "b@srv", 0, "x", ""}},
        {"tcp://srv/p?a=1&b=%41", {"tcp", "", "", "srv", 0, "p", "a=1&b=%41"}},
        {"tcp://srv?x/y", {"tcp", "", "", "srv?x", 0, "y", ""}},
        {"tcp://srv/a/./b//../c/", {"tcp", "", "", "srv", 0, "a/c", ""}},
        {"tcp://srv/a+b", {"tcp", "", "", "srv", 0, "a b", ""}},
        {"tcp://srv/?", {"tcp", "", "", "srv", 0, "", ""}},
        {"HTTP%3A://h/", {"HTTP:", "", "", "h", 0, "", ""}},
        {"://h/", {"", "", "", "h", 0, "", ""}},
        {"tcp://", {"tcp", "", "", "", 0, "", ""}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        ExpectParts(QZ_TURL(QZ_TString(c.text)), c.parts);
    }
}

TEST(URLGrammar, FromStringKeepsEscapesAndAllowsWhatDecodingRefuses) {
    struct Case {
        char const* text;
        Parts parts;
    };
    Case const cases[] = {
        {"file:///a%20b", {"file", "", "", "", 0, "a%20b", ""}},
        {"tcp://srv:80/a:b", {"tcp", "", "", "srv", 80, "a:b", ""}},
        {"tcp://u:pw:x@srv/", {"tcp", "u", "pw:x", "srv", 0, "", ""}},
        {"tcp://s%41rv/x+y", {"tcp", "", "", "s%41rv", 0, "x+y", ""}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        ExpectParts(QZ_TURL::FromString(QZ_TString(c.text)), c.parts);
    }
}

TEST(URLGrammar, TextsThatFail) {
    char const* const illegalName[] = {
        "tcp",
        "tcp:",
        "tcp:/srv/",
        "tcp:x//srv/",
        "tcp://srv:8080",
        "tcp://u@srv:8080",
        "tcp://srv/a:b",
        "tcp://srv/p?a=1/2",
        "",
    };
    for (char const* text : illegalName) {
        EXPECT_THROW(QZ_TURL(QZ_TString(text)), QZ_EIllegalURLName) << text;
        EXPECT_THROW(QZ_TURL::FromString(QZ_TString(text)), QZ_EIllegalURLName) << text;
    }
    char const* const illegalEncoding[] = {
        "tcp://srv:80/a:b", "tcp://u:pw:x@srv/", "tcp://sr v/", "tcp://srv/a~b", "tcp://srv/ü",
    };
    for (char const* text : illegalEncoding) {
        EXPECT_THROW(QZ_TURL(QZ_TString(text)), QZ_EIllegalURLEncoding) << text;
    }
    EXPECT_THROW(QZ_TURL(QZ_TString("tcp://srv/../a")), QZ_EURLTopReached);
    EXPECT_THROW(QZ_TURL(QZ_TString("tcp://srv/%C3")), QZ_EIllegalUTF8Character);
}

TEST(URLGrammar, AFailedAssignmentChangesOnlyWhatTheSetterOrderReached) {
    QZ_TURL url(QZ_TString("ftp://me:pw@old:21/keep/this?q=1"));
    EXPECT_THROW(url = QZ_TString("tcp://srv:80/a:b"), QZ_EIllegalURLEncoding);
    ExpectParts(url, {"ftp", "me", "pw", "old", 21, "keep/this", "q=1"});

    // Params, protocol, host and port are set before the path is simplified.
    EXPECT_THROW(url = QZ_TString("tcp://srv:7/../a?z"), QZ_EURLTopReached);
    ExpectParts(url, {"tcp", "me", "pw", "srv", 7, "keep/this", "z"});
}

TEST(URLGrammar, TheSevenPartConstructorDecodesNothingAndRefusesSlashInParams) {
    QZ_TURL const url(QZ_TString("tcp"), QZ_TString("h%20"), QZ_TString("./a//b/"),
                      QZ_TString("x=%2F"), 9, QZ_TString("u"), QZ_TString("p"));
    ExpectParts(url, {"tcp", "u", "p", "h%20", 9, "a/b", "x=%2F"});
    EXPECT_THROW(QZ_TURL(QZ_TString("tcp"), QZ_TString("h"), QZ_TString(""), QZ_TString("a/b")),
                 QZ_EIllegalURLParams);
    QZ_TURL other;
    EXPECT_THROW(other.SetParams(QZ_TString("a/b")), QZ_EIllegalURLParams);
    EXPECT_THROW(other.SetPath(QZ_TString("a/../..")), QZ_EURLTopReached);
}

TEST(URLGrammar, SimplifyPath) {
    struct Case {
        char const* in;
        char const* out;
    };
    Case const cases[] = {
        {"", ""},
        {"/", ""},
        {"a/./b", "a/b"},
        {"//a//b//", "a/b"},
        {"a/b/..", "a"},
        {"a/..", ""},
        {"a/../b/../c", "c"},
        {"./.././", nullptr},
        {"..", nullptr},
        {"a/../..", nullptr},
        {"...", "..."},
        {".a/b.", ".a/b."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.in);
        if (c.out == nullptr) {
            EXPECT_THROW(SimplifyPath(QZ_TString(c.in)), QZ_EURLTopReached);
        } else {
            EXPECT_EQ(SimplifyPath(QZ_TString(c.in)), c.out);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Coding

TEST(URLCoding, HexDecode) {
    struct Case {
        QZ_TString in;
        char const* out;
    };
    Case const cases[] = {
        {"a+b%41%zz", "a bA%zz"},
        {"x%00y", "x"},
        {"%C3%BC", "\xC3\xBC"},
        {"%2f%2F", "//"},
        {"%", "%"},
        {"%4", "%4"},
        {"ab%", "ab%"},
        {"%%41", "%A"},
        {"?@*-._/", "?@*-._/"},
        {"", ""},
        {"%4g", "%4g"},
        {QZ_TString(u"%4\u0100"), nullptr},  // "%" kept, then the unit above ASCII refused
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.in.c_str());
        if (c.out == nullptr) {
            EXPECT_THROW(QZ_TURL::HexDecode(c.in), QZ_EIllegalURLEncoding);
        } else {
            EXPECT_EQ(QZ_TURL::HexDecode(c.in), c.out);
        }
    }
    for (char const* refused : {"a=b", "a:b", "a&b", "~", " ", "\t", "\xC3\xBC", "#"}) {
        EXPECT_THROW(QZ_TURL::HexDecode(QZ_TString(refused)), QZ_EIllegalURLEncoding) << refused;
    }
    EXPECT_THROW(QZ_TURL::HexDecode(QZ_TString("%C3")), QZ_EIllegalUTF8Character);
}

TEST(URLCoding, HexEncodeAndParams) {
    struct Case {
        char const* in;
        char const* encoded;
        char const* params;
    };
    Case const cases[] = {
        {"a b/\xC3\xBC~", "a%20b/%C3%BC%7E", "a%20b%2F%C3%BC%7E"},
        {"@*-._Az09", "@*-._Az09", "@*-._Az09"},
        {":?&=+%#", "%3A%3F%26%3D%2B%25%23", "%3A%3F%26%3D%2B%25%23"},
        {"\xE2\x82\xAC", "%E2%82%AC", "%E2%82%AC"},
        {"", "", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.in);
        QZ_TString const in(c.in);
        EXPECT_EQ(QZ_TURL::HexEncode(in), c.encoded);
        EXPECT_EQ(QZ_TURL::HexEncodeParams(in), c.params);
        EXPECT_EQ(QZ_TURL::HexDecode(QZ_TURL::HexEncode(in)), in);
        EXPECT_EQ(QZ_TURL::HexDecode(QZ_TURL::HexEncodeParams(in)), in);
    }
}

// Texts far longer than a typical URL, in every part and through both directions.
TEST(URLCoding, LongTexts) {
    std::string plain;
    std::string encoded;
    for (int i = 0; i < 3000; ++i) {
        plain += "\xC3\xBC/a b";
        encoded += "%C3%BC/a%20b";
    }
    QZ_TString const text(plain.c_str());
    EXPECT_EQ(QZ_TURL::HexEncode(text), encoded.c_str());
    EXPECT_EQ(QZ_TURL::HexDecode(QZ_TString(encoded.c_str())), text);

    // The authority cannot carry "/": host, user and password get the text without it.
    std::string authority;
    for (int i = 0; i < 3000; ++i) {
        authority += "\xC3\xBC a";
    }
    QZ_TString const name(authority.c_str());
    QZ_TURL const url(QZ_TString("tcp"), name, text, QZ_TString(""), 1, name, name);
    QZ_TURL const back(url.ToString(true));
    EXPECT_TRUE(back == url);
    EXPECT_EQ(back.Path(), SimplifyPath(text));
    EXPECT_EQ(back.Host(), name);
    EXPECT_EQ(back.Password(), name);
}

TEST(URLCoding, IsLegal) {
    EXPECT_TRUE(QZ_TURL::IsLegal(QZ_TString("")));
    EXPECT_TRUE(QZ_TURL::IsLegal(QZ_TString("a=b+c?d/@*-._")));
    for (char const* text : {"a%20b", "a b", "a:b", "a&b", "\xC3\xBC", "~"}) {
        EXPECT_FALSE(QZ_TURL::IsLegal(QZ_TString(text))) << text;
    }
}

// ---------------------------------------------------------------------------------------------
// Text form, equality, hash

TEST(URLText, ToStringEncodesPartsButNeverParams) {
    struct Case {
        QZ_TURL url;
        char const* encoded;
        char const* plain;
    };
    Case const cases[] = {
        {QZ_TURL(QZ_TString("tcp://srv")), "tcp://srv/", "tcp://srv/"},
        {QZ_TURL(QZ_TString("file:///Users/me/a%20b")), "file:///Users/me/a%20b",
         "file:///Users/me/a b"},
        {QZ_TURL(QZ_TString("tcp"), QZ_TString("srv"), QZ_TString("a"), QZ_TString("q=%20"), 80,
                 QZ_TString("u"), QZ_TString("p w")),
         "tcp://u:p%20w@srv:80/a?q=%20", "tcp://u:p w@srv:80/a?q=%20"},
        {QZ_TURL(QZ_TString("tcp"), QZ_TString("srv"), QZ_TString(""), QZ_TString(""), 0,
                 QZ_TString(""), QZ_TString("secret")),
         "tcp://srv/", "tcp://srv/"},
        {QZ_TURL(QZ_TString("tcp"), QZ_TString("srv"), QZ_TString(""), QZ_TString(""), 0,
                 QZ_TString("u"), QZ_TString("")),
         "tcp://u@srv/", "tcp://u@srv/"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(c.url.ToString(true), c.encoded);
        EXPECT_EQ(c.url.ToString(false), c.plain);
        EXPECT_EQ(static_cast<QZ_TString>(c.url), c.encoded);
        // The encoded text parses back to the same parts, except a password without a user,
        // which is not written.
        QZ_TURL const back(c.url.ToString(true));
        EXPECT_EQ(back == c.url,
                  c.url.User().Empty() == c.url.Password().Empty() || !c.url.User().Empty());
    }
}

TEST(URLText, PrintedFormMasksThePasswordOnly) {
    QZ_TURL const url(QZ_TString("tcp://ann:s3cret@srv:8/a%20b"));
    std::ostringstream out;
    out << url;
    EXPECT_EQ(out.str(), "tcp://ann:***@srv:8/a%20b");
    EXPECT_EQ(url.ToString(true), "tcp://ann:s3cret@srv:8/a%20b");
    EXPECT_EQ(qztest::WriteText(url), "QZ_TURL { \"tcp://ann:s3cret@srv:8/a%20b\" }");

    std::ostringstream noPassword;
    noPassword << QZ_TURL(QZ_TString("tcp://ann@srv/"));
    EXPECT_EQ(noPassword.str(), "tcp://ann@srv/");
}

TEST(URLText, EqualityIgnoresCaseWhereItShouldAndHashAgrees) {
    struct Case {
        char const* a;
        char const* b;
        bool equal;
    };
    Case const cases[] = {
        {"FILE://SRV/Share/x", "file://srv/share/x", true},
        {"file://srv/share/x", "file://srv/share/X", false},
        {"file://srv/ShAre", "file://srv/share", true},
        {"tcp://Ann@srv/", "tcp://ann@srv/", false},
        {"tcp://a:PW@srv/", "tcp://a:pw@srv/", false},
        {"tcp://srv/p?A=1", "tcp://srv/p?a=1", false},
        {"tcp://srv:1/", "tcp://srv:2/", false},
        {"tcp://srv/ab", "tcp://srv/a/b", false},
        {"tcp://srv/a/b", "tcp://srv/A/b", true},
        {"tcp://srv/", "tcp://srv", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        QZ_TURL const a{QZ_TString(c.a)};
        QZ_TURL const b{QZ_TString(c.b)};
        EXPECT_EQ(a == b, c.equal);
        EXPECT_EQ(b == a, c.equal);
        EXPECT_EQ(a.QZ_IsIdent(b), c.equal);
        if (c.equal) {
            for (std::uint32_t seed : {0u, 5u, 31u}) {
                EXPECT_EQ(a.QZ_HashValue(seed), b.QZ_HashValue(seed)) << seed;
            }
        }
    }
    EXPECT_FALSE(QZ_TURL(QZ_TString("tcp://srv/")).QZ_IsIdent(QZ_TString("tcp://srv/")));
}

TEST(URLText, ScanningAndReadingAssignTheText) {
    std::istringstream in("tcp://a/b\nbad\n");
    QZ_TURL url;
    url.ScanFrom(in);
    EXPECT_EQ(url.ToString(), "tcp://a/b");
    EXPECT_THROW(url.ScanFrom(in), QZ_EIllegalURLName);

    std::istringstream delimited("tcp://x/y z");
    url.ScanFrom(delimited, QZ_TString(" "));
    EXPECT_EQ(url.Path(), "y");
}

// ---------------------------------------------------------------------------------------------
// Packed and text-format forms

// The registered string form of ASCII text: code 65, the unit count, the big-endian units.
void AddString(Bytes& out, std::string const& s) {
    auto const n = static_cast<std::uint32_t>(s.size());
    Bytes head = {0x41,
                  0x07,
                  0,
                  0,
                  0,
                  static_cast<unsigned char>(n),
                  0x0F,
                  0,
                  0,
                  0,
                  static_cast<unsigned char>(2 * n)};
    out.insert(out.end(), head.begin(), head.end());
    for (char c : s) {
        out.push_back(0);
        out.push_back(static_cast<unsigned char>(c));
    }
}

TEST(URLPacking, BytesOfOneURL) {
    QZ_TURL const url(QZ_TString("tcp"), QZ_TString("h"), QZ_TString("p"), QZ_TString("a=1"),
                      0x1F90, QZ_TString("u"), QZ_TString(""));
    Bytes expected = {0x43};
    AddString(expected, "tcp");
    AddString(expected, "u");
    expected.insert(expected.end(), {0x41, 0x07, 0, 0, 0, 0, 0x0F, 0, 0, 0, 0});
    AddString(expected, "h");
    expected.insert(expected.end(), {0x07, 0x00, 0x00, 0x1F, 0x90});
    AddString(expected, "p");
    AddString(expected, "a=1");
    EXPECT_EQ(qztest::Pack(url), expected);

    QZ_TURL back;
    qztest::Unpack(expected, back);
    ExpectParts(back, {"tcp", "u", "", "h", 0x1F90, "p", "a=1"});
}

TEST(URLPacking, UnpackingKeepsTheStoredFormsAndRefusesParamsWithSlash) {
    // A path from Child without simplification travels as it is.
    QZ_TURL const odd = QZ_TURL(QZ_TString("file:///")).Child(QZ_TString("../x"), false);
    QZ_TURL back;
    qztest::Unpack(qztest::Pack(odd), back);
    EXPECT_EQ(back.Path(), "/../x");
    EXPECT_EQ(back.Host(), "");

    Bytes bad = {0x43};
    for (char const* s : {"tcp", "", "", "h"}) {
        AddString(bad, s);
    }
    bad.insert(bad.end(), {0x07, 0, 0, 0, 1});
    AddString(bad, "p");
    AddString(bad, "a=1/2");
    QZ_TURL target(QZ_TString("tcp://keep/me"));
    EXPECT_THROW(qztest::Unpack(bad, target), QZ_EIllegalURLParams);
    EXPECT_EQ(target.ToString(), "tcp://keep/me");

    // A port under another tag is refused by the strict reader.
    Bytes wrongTag = {0x43};
    for (char const* s : {"tcp", "", "", "h"}) {
        AddString(wrongTag, s);
    }
    wrongTag.insert(wrongTag.end(), {0x04, 0, 0, 0, 1});
    AddString(wrongTag, "p");
    AddString(wrongTag, "");
    EXPECT_THROW(qztest::Unpack(wrongTag, target), QZ_EWrongPackedType);
    EXPECT_EQ(target.ToString(), "tcp://keep/me");
}

TEST(URLPacking, DamagedBytesFailCleanly) {
    QZ_TURL const url(QZ_TString("tcp://u:p@host:99/a/b?x=1"));
    Bytes const good = qztest::Pack(url);
    qztest::Lcg next(7);
    for (int round = 0; round < 300; ++round) {
        Bytes bytes = good;
        qztest::Scramble(bytes, next);
        if (round % 3 == 0) {
            bytes.resize(next() % bytes.size());
        }
        QZ_TURL target;
        try {
            qztest::Unpack(bytes, target);
            EXPECT_LT(target.Params().Find('/'), 0);
        } catch (QZ_EException const&) {
        }
    }
}

TEST(URLTextForm, RoundTripsAndTheLocalForm) {
    QZ_TURL const url(QZ_TString("tcp://u@srv:1/a%20b?k=v"));
    QZ_TURL back;
    qztest::ReadText(qztest::WriteText(url), back);
    EXPECT_TRUE(back == url);
    EXPECT_EQ(back.User(), "u");

    qz_platform::SystemSources none;
    none.mountInfo = "/nonexistent/mountinfo";
    none.sambaConfig = "/nonexistent/smb.conf";
    none.usershareDir = "/nonexistent/usershares";
    qz_platform::SystemSources const saved = qz_platform::CurrentSources();
    qz_platform::SetSources(none);
    QZ_TURL local;
    qztest::ReadText("QZ_TURL { local \"/tmp/a b/../c\" }", local);
    qz_platform::SetSources(saved);
    ExpectParts(local, {"file", "", "", "", 0, "tmp/c", ""});

    QZ_TURL untouched;
    EXPECT_THROW(qztest::ReadText("QZ_TURL { REMOTE \"/x\" }", untouched), QZ_EHRSyntaxError);
}

}  // namespace
