/*
 * Exercises a user identity value built from a uid, from the login session or from two strings,
 * then compared, hashed, completed, packed and written as text. Expected account data comes from
 * the system's own passwd database and host name, so the checks follow the machine they run on.
 * Several tests assign or read into an object that already holds other data, so that a field left
 * behind would show. The test environment is registered during static initialization, before the
 * tests start, and googletest owns it.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "qz_tany.h"
#include "qz_tdict.h"
#include "qz_tthread.h"
#include "qz_tuserinfo.h"

#include "qz_roundtrip_test_support.h"

#include "qz_class_setup_test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new qztest::ClassesEnvironment<QZ_TString, QZ_TUserInfo>);

// The buffer starts zeroed and gethostname may fill only 255 of its 256 bytes, so the result stays
// terminated even when a long name is cut without a terminator.
std::string MachineName() {
    char buffer[256] = {};
    gethostname(buffer, 255);
    return buffer;
}

// A uid far above any account the image creates.
constexpr unsigned kNoSuchUid = 3999999u;

TEST(UserInfo, LookupByUid) {
    QZ_TUserInfo const root(0u);
    EXPECT_EQ(root.UserID(), "root");
    passwd const* entry = getpwuid(0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(root.FullName(), entry->pw_gecos);
    EXPECT_EQ(root.Description(), entry->pw_gecos);
    EXPECT_EQ(root.Domain(), MachineName().c_str());

    // Stops the test if this uid does have an account here, because the placeholder values below
    // hold only for a failed lookup.
    ASSERT_EQ(getpwuid(kNoSuchUid), nullptr);
    QZ_TUserInfo const unknown(kNoSuchUid);
    EXPECT_EQ(unknown.UserID(), "nobody");
    EXPECT_EQ(unknown.FullName(), "Undefined Account");
    EXPECT_EQ(unknown.Description(), "Undefined Account");
    EXPECT_EQ(unknown.Domain(), MachineName().c_str());
}

TEST(UserInfo, CurrentUserIsInTheFixedDomain) {
    QZ_TUserInfo const me = QZ_TUserInfo::CurrentUser();
    EXPECT_EQ(me.Domain(), "unknown-mac");
    char login[256] = {};
    // getlogin_r fails when the process has no login session, as in many containers, so both
    // outcomes are accepted. An empty name counts as no login.
    if (getlogin_r(login, sizeof login) == 0 && login[0] != '\0') {
        EXPECT_EQ(me.UserID(), login);
        EXPECT_EQ(me.FullName(), login);
        EXPECT_EQ(me.Description(), "");
    } else {
        EXPECT_EQ(me.UserID(), "nobody");
        EXPECT_EQ(me.FullName(), "Undefined Account");
        EXPECT_EQ(me.Description(), "Undefined Account");
    }
}

TEST(UserInfo, IdentityIsUserAndDomainWithCase) {
    QZ_TUserInfo const a(QZ_TString("ann"), QZ_TString("corp"));
    QZ_TUserInfo b(0u);
    b = QZ_TUserInfo(QZ_TString("ann"), QZ_TString("corp"));
    QZ_TUserInfo withNames(QZ_TString("x"), QZ_TString(""));
    withNames = QZ_TUserInfo(kNoSuchUid);  // full name and description filled
    // Built from user and domain alone, so its full name and description are empty while those of
    // withNames are filled. Equality and hash must not notice the difference.
    QZ_TUserInfo const sameIdentity(withNames.UserID(), withNames.Domain());
    EXPECT_TRUE(withNames == sameIdentity);
    EXPECT_EQ(withNames.QZ_HashValue(3), sameIdentity.QZ_HashValue(3));

    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a.QZ_IsIdent(b));
    EXPECT_FALSE(a == QZ_TUserInfo(QZ_TString("Ann"), QZ_TString("corp")));
    EXPECT_FALSE(a == QZ_TUserInfo(QZ_TString("ann"), QZ_TString("Corp")));
    EXPECT_FALSE(a.QZ_IsIdent(QZ_TString("ann")));

    // As dictionary keys, equal users find each other's entries.
    QZ_TDict dict;
    // The lookups below use other objects than the ones added. sameIdentity differs from its key
    // in both names, so it is found only if the hash takes in nothing that equality ignores.
    dict.Add(withNames, QZ_TAny(1));
    dict.Add(a, QZ_TAny(2));
    EXPECT_TRUE(dict.HasKey(sameIdentity));
    EXPECT_TRUE(dict.HasKey(b));
    EXPECT_EQ(dict.Entries(), 2u);
}

// An empty domain makes the call fill in domain, full name and description. With "corp" already
// there it leaves the domain and the empty full name alone.
TEST(UserInfo, GetMoreInfoFillsOnlyAnEmptyDomain) {
    QZ_TUserInfo bare(QZ_TString("ann"), QZ_TString(""));
    bare.GetMoreInfo();
    EXPECT_EQ(bare.UserID(), "ann");
    EXPECT_EQ(bare.Domain(), "unknown-unix");
    EXPECT_EQ(bare.FullName(), "Undefined Account");
    EXPECT_EQ(bare.Description(), "Undefined Account");

    QZ_TUserInfo full(QZ_TString("ann"), QZ_TString("corp"));
    full.GetMoreInfo();
    EXPECT_EQ(full.Domain(), "corp");
    EXPECT_EQ(full.FullName(), "");
}

TEST(UserInfo, PackedBytesAndRoundTrip) {
    QZ_TUserInfo user(kNoSuchUid);  // four fields, full name and description included
    // The assignment must empty both names: they are packed even when empty, so leftovers would
    // change the bytes.
    user = QZ_TUserInfo(QZ_TString("a"), QZ_TString("d"));
    Bytes const expected = {
        0x44,                                                 // class code 68
        0x41, 0x07, 0, 0, 0, 1, 0x0F, 0, 0, 0, 2, 0x00, 'a',  // user id
        0x41, 0x07, 0, 0, 0, 1, 0x0F, 0, 0, 0, 2, 0x00, 'd',  // domain
        0x41, 0x07, 0, 0, 0, 0, 0x0F, 0, 0, 0, 0,             // full name
        0x41, 0x07, 0, 0, 0, 0, 0x0F, 0, 0, 0, 0,             // description
    };
    EXPECT_EQ(qztest::Pack(user), expected);

    QZ_TUserInfo const looked(kNoSuchUid);
    QZ_TUserInfo back;
    qztest::Unpack(qztest::Pack(looked), back);
    // Compared field by field, since == looks at user and domain only and would miss a lost name.
    EXPECT_EQ(back.UserID(), looked.UserID());
    EXPECT_EQ(back.Domain(), looked.Domain());
    EXPECT_EQ(back.FullName(), "Undefined Account");
    EXPECT_EQ(back.Description(), "Undefined Account");
}

TEST(UserInfo, TextFormAndPrintedForm) {
    struct Case {
        char const* text;  // the string inside the frame
        char const* user;
        char const* domain;
    };
    // The text is split at the first '@', so "a@b@c" gives user "a" and domain "b@c". No '@' and a
    // trailing '@' both mean an empty domain.
    Case const cases[] = {
        {"ann", "ann", ""},    {"ann@corp", "ann", "corp"}, {"ann@", "ann", ""},
        {"@corp", "", "corp"}, {"a@b@c", "a", "b@c"},       {"", "", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts out filled, so reading has to clear the full name and description, which the text
        // form does not carry.
        QZ_TUserInfo read(kNoSuchUid);
        qztest::ReadText(std::string("QZ_TUserInfo { \"") + c.text + "\" }", read);
        EXPECT_EQ(read.UserID(), c.user);
        EXPECT_EQ(read.Domain(), c.domain);
        EXPECT_EQ(read.FullName(), "");
        EXPECT_EQ(read.Description(), "");
    }

    QZ_TUserInfo const ann(QZ_TString("ann"), QZ_TString("corp"));
    EXPECT_EQ(qztest::WriteText(ann), "QZ_TUserInfo { \"ann@corp\" }");
    QZ_TUserInfo const bare(QZ_TString("ann"), QZ_TString(""));
    EXPECT_EQ(qztest::WriteText(bare), "QZ_TUserInfo { \"ann\" }");
    QZ_TUserInfo back;
    qztest::ReadText(qztest::WriteText(bare), back);
    EXPECT_TRUE(back == bare);

    std::ostringstream printed;
    ann.PrintOn(printed);
    bare.PrintOn(printed << " ");
    EXPECT_EQ(printed.str(), "ann@corp ann");
}

}  // namespace

namespace {

TEST(UserInfo, ThreadsRunAsTheProcessUser) {
    EXPECT_TRUE(QZ_TThread::CurrentUser() == QZ_TUserInfo::CurrentUser());
    QZ_TUserInfo const root(0);
    // Switching and reverting both return a value equal to a default user, and the thread's user
    // is still the process user afterwards, as the last check confirms.
    EXPECT_TRUE(QZ_TThread::SetCurrentUser(root, QZ_TString("secret")) == QZ_TUserInfo());
    EXPECT_TRUE(QZ_TThread::RevertToOriginalUser() == QZ_TUserInfo());
    EXPECT_TRUE(QZ_TThread::CurrentUser() == QZ_TUserInfo::CurrentUser());
}

}  // namespace
