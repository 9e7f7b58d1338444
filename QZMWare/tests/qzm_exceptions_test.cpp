// The messaging exception family: class tree, registration, packed form and re-creation by name.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qz_tany.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_tdict.h"
#include "qz_tmemorystream.h"
#include "qz_tstring.h"
#include "qzm_exceptions.h"
#include "qzm_init.h"

namespace {

// Holds the messaging exception classes to one table, built from the catalogue macro, that gives
// each class's name, parent name and class object getter. The fixture initialises the module once,
// before the first test, so that classes can be found by name; each test then gets a fresh memory
// stream with a packer bound to it. The tests check registration, casts and throwing, then compare
// packed bytes with a hand-built sequence, and finally send objects through the stream and back.
struct FamilyMember {
    char const* name;
    char const* parent;
    QZ_TClass* (*classObject)();
};

// Names and getter come from the same catalogue entry, so they cannot drift apart: the entry for
// QZM_EWrongConfiguration yields its name, "QZM_EServerCouldNotStart" and the address of its
// QZ_ClassObject.
#define QZM_TEST_MEMBER(C, P) FamilyMember{#C, #P, &C::QZ_ClassObject},
std::vector<FamilyMember> const kFamily = {QZM_EXCEPTION_CATALOGUE(QZM_TEST_MEMBER)};
#undef QZM_TEST_MEMBER

class MessagingExceptions : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_QZMWare__()); }

    // Must stay declared before mData, which binds to it during construction; members are built in
    // declaration order.
    QZ_TMemoryStream mMemory;
    QZ_TDataStream mData{mMemory};

    std::vector<unsigned char> Bytes(QZ_TMemoryStream const& memory) const {
        return {memory.Data(), memory.Data() + memory.Size()};
    }
};

// Appends one class header as the packer should write it: the tag, the name's length as four
// bytes, highest first, then the characters without a terminator. Tag 13 with
// "QZM_EWrongConfiguration" (23 characters) gives 13, 0, 0, 0, 23 and the text.
void AppendName(std::vector<unsigned char>& out, unsigned char tag, std::string const& name) {
    out.push_back(tag);
    auto const n = static_cast<std::uint32_t>(name.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<unsigned char>(n >> shift));
    }
    out.insert(out.end(), name.begin(), name.end());
}

TEST_F(MessagingExceptions, EveryClassIsRegisteredOnceUnderItsParent) {
    // The count is pinned, so adding a class to the catalogue or dropping one fails here until the
    // number is changed too.
    ASSERT_EQ(kFamily.size(), 22u);
    for (FamilyMember const& member : kFamily) {
        QZ_TClass* const cls = QZ_TClass::FindClass(member.name);
        ASSERT_NE(cls, nullptr) << member.name;
        EXPECT_EQ(cls, member.classObject()) << member.name;
        ASSERT_NE(cls->Superclass(), nullptr) << member.name;
        EXPECT_STREQ(cls->Superclass()->Name(), member.parent) << member.name;
        EXPECT_TRUE(cls->InitSucceeded()) << member.name;
        EXPECT_FALSE(cls->IsInterface()) << member.name;
    }
    // A second initialisation registers nothing new.
    QZ_TClass* const before = QZ_TClass::FindClass("QZM_ETryAgain");
    EXPECT_TRUE(__QZ_INITIALIZATION_FUNCTION_QZMWare__());
    EXPECT_EQ(QZ_TClass::FindClass("QZM_ETryAgain"), before);
}

TEST_F(MessagingExceptions, ThrowIsCaughtByEveryAncestorAndCastsFollowTheTree) {
    QZM_EWrongConfiguration e(QZ_TString("bad setting"));
    for (char const* name : {"QZM_EWrongConfiguration", "QZM_EServerCouldNotStart",
                             "QZM_EException", "QZ_EException"}) {
        EXPECT_NE(e.QZ_Cast(name), nullptr) << name;
    }
    EXPECT_EQ(e.QZ_Cast("QZM_ETryAgain"), nullptr);
    EXPECT_STREQ(e.ClassName(), "QZM_EWrongConfiguration");

    bool caught = false;
    try {
        // Thrown through a base reference on purpose: a plain throw of base would copy only the
        // QZ_EException part and miss the handler below.
        QZ_EException& base = e;
        base.QZ_Throw();
    } catch (QZM_EServerCouldNotStart const& thrown) {
        caught = true;
        EXPECT_STREQ(thrown.ClassName(), "QZM_EWrongConfiguration");
        EXPECT_EQ(std::string(thrown.QZ_Message().c_str()), "bad setting");
    }
    EXPECT_TRUE(caught);
}

TEST_F(MessagingExceptions, EmptyMessageBecomesTheClassName) {
    // Cleared so that an error number left by earlier calls can play no part in the message.
    errno = 0;
    QZM_ENotAnAsyncRequest e;
    e.__PREPARE_FOR_THROW__(1, "QZMWare/tests");
    EXPECT_EQ(std::string(e.QZ_Message().c_str()), "QZM_ENotAnAsyncRequest");
}

TEST_F(MessagingExceptions, PackedFormNestsOneHeaderPerAncestor) {
    QZ_TDict data;
    data["Server Version"] = QZ_TAny("2.3");
    QZM_EWrongConfiguration e(QZ_TString("no such service"), QZ_TAny(data));
    e.__PREPARE_FOR_THROW__(42, "QZMWare/Source/qzm_tclient");
    mData << e;

    // The body in the middle is exactly what the base class writes for the same fields.
    QZ_TMemoryStream bodyMemory;
    QZ_TDataStream body(bodyMemory);
    // The qualified call bypasses virtual dispatch, so only the base class's fields are written,
    // without any class header.
    e.QZ_EException::QZ_Pack(body);

    std::vector<unsigned char> expected;
    // Tag 13 introduces the object's own class; its ancestors follow with tag 14, nearest first.
    AppendName(expected, 13, "QZM_EWrongConfiguration");
    AppendName(expected, 14, "QZM_EServerCouldNotStart");
    AppendName(expected, 14, "QZM_EException");
    AppendName(expected, 14, "QZ_EException");
    std::vector<unsigned char> const bodyBytes = Bytes(bodyMemory);
    expected.insert(expected.end(), bodyBytes.begin(), bodyBytes.end());
    // These four bytes close the object once, not once per header.
    expected.insert(expected.end(), {255, 255, 255, 255});
    EXPECT_EQ(Bytes(mMemory), expected);
}

TEST_F(MessagingExceptions, EveryClassIsRecreatedByNameWithItsFields) {
    for (FamilyMember const& member : kFamily) {
        QZ_TMemoryStream memory;
        QZ_TDataStream data(memory);
        std::unique_ptr<QZ_TObject> made(member.classObject()->CreateInstance());
        auto* sent = QZ_CastTo<QZ_EException>(made.get());
        ASSERT_NE(sent, nullptr) << member.name;
        sent->QZ_Message() = QZ_TString("text of ") + QZ_TString(member.name);
        sent->QZ_Data() = QZ_TAny(7);
        sent->__PREPARE_FOR_THROW__(9, "peer");
        data << *sent;
        // Writing left the position at the end; extraction has to start at the first byte.
        memory.Seek(0);
        std::unique_ptr<QZ_IPackable> received(data.Extract(false));
        auto* back = QZ_CastTo<QZ_EException>(received.get());
        ASSERT_NE(back, nullptr) << member.name;
        EXPECT_STREQ(back->ClassName(), member.name);
        EXPECT_TRUE(back->QZ_IsIdent(*sent)) << member.name;
        EXPECT_TRUE(back->QZ_Data() == sent->QZ_Data()) << member.name;

        std::unique_ptr<QZ_IPackable> clone(sent->QZ_Clone(nullptr));
        // The source goes before the clone is examined, so the clone must stand on its own. From
        // here sent dangles, which is why the clone is compared with back.
        made.reset();
        auto* cloned = QZ_CastTo<QZ_EException>(clone.get());
        ASSERT_NE(cloned, nullptr) << member.name;
        EXPECT_STREQ(cloned->ClassName(), member.name);
        EXPECT_TRUE(cloned->QZ_IsIdent(*back)) << member.name;
    }
}

TEST_F(MessagingExceptions, BodyOfAnotherBranchIsRefused) {
    QZM_EWrongConfiguration e(QZ_TString("x"));
    e.QZ_Pack(mData);
    mMemory.Seek(0);
    QZM_ETryAgain other;
    // Unpacks straight into an existing object, with no class chosen by name, so QZ_Unpack itself
    // has to notice the foreign branch.
    EXPECT_THROW(other.QZ_Unpack(mData), QZ_EWrongPackedType);
}

}  // namespace
