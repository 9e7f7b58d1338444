// The user record as the account service sends it: bodies of version 1 and 2 (packed by the test
// double by hand, in the server's layout), the administrator flag, the default language, the
// printed form, and the refusal to pack.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "aa_init.h"
#include "aa_tuser.h"
#include "account_services.h"
#include "qz_eexception.h"
#include "qz_tany.h"
#include "qz_tdatastream.h"
#include "qz_tmemorystream.h"

namespace {

using corvane::testdouble::PackedUser;
using corvane::testdouble::UserFields;

// Tests the user record by sending bodies packed by the test double through a memory stream and
// reading them back as A_TUser. The reading tests fill a UserFields, pass it to ReadBack() and
// look at the record through its getters, PrintOn() or QZ_Clone() and QZ_Move(); the others work
// on a record built in place. The module's initialisation runs once, before the first test, and
// stops the suite when it fails.
class UserRecord : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_aaserver_c__()); }

    // Packs the record and a marker after it, reads both back: the marker shows where the
    // reader stood after the record.
    static A_TUser ReadBack(UserFields const& fields, int& marker) {
        QZ_TMemoryStream memory;
        QZ_TDataStream data(memory);
        data << PackedUser(fields) << 4711;
        // The one stream is both written and read, so it has to be rewound before reading.
        memory.Seek(0);
        QZ_TAny record;
        data >> record;
        data >> marker;
        // Returns a copy, since the variant that holds the record ends with this function.
        // Anything but an A_TUser makes the cast raise.
        return QZ_DynamicCastTo<A_TUser>(record);
    }
};

TEST_F(UserRecord, ReadsBothVersionsAndSkipsWhatItDoesNotKnow) {
    for (std::int16_t version : {1, 2}) {
        SCOPED_TRACE(version);
        UserFields fields;
        fields.version = version;
        fields.language = "de";
        int marker = 0;
        A_TUser const user = ReadBack(fields, marker);
        // If bytes of the record were left unread or too many were taken, the next integer would
        // not come out as 4711.
        EXPECT_EQ(marker, 4711);
        EXPECT_STREQ(user.GetID().c_str(), "u-1");
        EXPECT_STREQ(user.GetType().c_str(), "local");
        EXPECT_STREQ(user.GetName().c_str(), "alice");
        EXPECT_STREQ(user.GetEMail().c_str(), "alice@example.test");
        EXPECT_TRUE(user.isAdmin());
        EXPECT_STREQ(user.GetDisplayName().c_str(), "Alice");
        EXPECT_STREQ(user.GetDescription().c_str(), "first user");
        EXPECT_STREQ(user.GetLanguage().c_str(), "de");
        EXPECT_EQ(user.GetLastLogon(), QZ_TTime(1750000000ULL, 0));
    }
}

TEST_F(UserRecord, OnlyTheExactYMakesAnAdministrator) {
    struct Case {
        char const* admin;
        bool isAdmin;
    };
    // "y" and "YES" rule out a comparison that ignores case or looks only at the first letter.
    for (Case const& c : {Case{"Y", true}, Case{"y", false}, Case{"YES", false}, Case{"N", false},
                          Case{"", false}}) {
        SCOPED_TRACE(c.admin);
        UserFields fields;
        fields.admin = c.admin;
        int marker = 0;
        EXPECT_EQ(ReadBack(fields, marker).isAdmin(), c.isAdmin);
    }
    A_TUser user;
    user.SetAdmin(true);
    EXPECT_TRUE(user.isAdmin());
    user.SetAdmin(false);
    EXPECT_FALSE(user.isAdmin());
}

TEST_F(UserRecord, LanguageDefaultsToEnglish) {
    A_TUser user;
    EXPECT_STREQ(user.GetLanguage().c_str(), "en");
    user.SetLanguage("de");
    EXPECT_STREQ(user.GetLanguage().c_str(), "de");
}

TEST_F(UserRecord, PrintsEveryShownFieldInOrder) {
    UserFields fields;
    int marker = 0;
    std::ostringstream out;
    ReadBack(fields, marker).PrintOn(out);
    std::string const printed = out.str();
    std::size_t at = 0;
    for (char const* part :
         {"ID:u-1", " Name:alice", " Type:local", " Created:", " EMail:alice@", " Admin:Y",
          " DisplayName:Alice", " LastLogon:", " Description:first user", " Language:en"}) {
        auto const found = printed.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << " in " << printed;
        // The next search starts at this match, so the order counts: a Type printed ahead of Name
        // would not be found from here on.
        at = found;
    }
    // " Language:en" is 12 characters long, so nothing may follow the language, not even a line
    // end.
    EXPECT_EQ(printed.substr(printed.size() - 12), " Language:en");
}

TEST_F(UserRecord, RefusesToPackAndIsNeverIdentical) {
    A_TUser const user;
    QZ_TMemoryStream memory;
    QZ_TDataStream data(memory);
    try {
        user.QZ_Pack(data);
        FAIL() << "packed";
    } catch (QZ_EException const& error) {
        EXPECT_STREQ(error.QZ_Message().c_str(), "Not implemented");
    }
    // The refusal comes before the first byte is written, so the stream isn't left with half a
    // record.
    EXPECT_EQ(memory.Size(), 0u);
    A_TUser const copy(user);
    EXPECT_FALSE(user.QZ_IsIdent(copy));
    // Not even the object itself counts as identical.
    EXPECT_FALSE(user.QZ_IsIdent(user));
}

TEST_F(UserRecord, CloneAndMoveKeepTheFields) {
    UserFields fields;
    int marker = 0;
    A_TUser user = ReadBack(fields, marker);
    // The caller owns what QZ_Clone() and QZ_Move() return, hence the unique_ptr.
    std::unique_ptr<QZ_IPackable> const clone(user.QZ_Clone(nullptr));
    EXPECT_STREQ(QZ_DynamicCastTo<A_TUser>(*clone).GetName().c_str(), "alice");
    // Comes last because the source may give up its fields here; for the same reason user isn't
    // const.
    std::unique_ptr<QZ_IPackable> const moved(user.QZ_Move(nullptr));
    EXPECT_STREQ(QZ_DynamicCastTo<A_TUser>(*moved).GetEMail().c_str(), "alice@example.test");
}

}  // namespace
