/*
 * Exercises the registry of class objects: hashing names to buckets, finding classes by name,
 * running their initialisation hooks, and asking about superclasses and interfaces. Classes enter
 * the registry either through a static QZ_TClass object or through GetClassObject, and nothing
 * here takes one out again, so the tests use names of their own to stay independent. The hook
 * counters at namespace scope are shared, and a test sets them back before it relies on them.
 */
#include <gtest/gtest.h>

#include "qz_tclass.h"
#include "qz_tobject.h"

namespace {

TEST(ClassRegistry, BucketNumbers) {
    struct Case {
        char const* name;
        std::uint32_t bucket;
    };
    // The last name is one byte above 0x7F and pins how characters enter the hash: 0xE9 is -23 as
    // a signed char, and -23 modulo 4096 is the expected 4073, whereas an unsigned reading has the
    // value 233.
    Case const cases[] = {
        {"", 0}, {"ILLEGAL", 3834}, {"NULL", 571}, {"QZ_TObject", 53}, {"\xE9", 4073}};
    for (auto const& c : cases) {
        EXPECT_EQ(QZ_TClass::BucketOf(c.name), c.bucket) << c.name;
    }
}

TEST(ClassRegistry, BuiltInsAreRegisteredBeforeAnyInitialisation) {
    EXPECT_EQ(QZ_TClass::FindClass("QZ_TInt32"), &QZ_TClass::sInt32);
    EXPECT_EQ(QZ_TClass::FindClass("ILLEGAL"), &QZ_TClass::sIllegal);
    EXPECT_EQ(QZ_TClass::FindClass("QZ_TCPointer"), &QZ_TClass::sCPointer);
    EXPECT_EQ(QZ_TClass::FindClass("QZ_TObject"), QZ_TObject::QZ_ClassObject());
    // Lookup is case-sensitive, and a miss gives null instead of creating a class.
    EXPECT_EQ(QZ_TClass::FindClass("qz_tobject"), nullptr);
    EXPECT_EQ(QZ_TClass::FindClass("NoSuchClassAnywhere"), nullptr);
    EXPECT_EQ(QZ_TClass::sInt8.CreateInstance(), nullptr);
    EXPECT_TRUE(QZ_TClass::sNull.IsInterface());
    EXPECT_EQ(QZ_TClass::sDouble.Size(), 8u);
}

TEST(ClassRegistry, NewestRegistrationWinsAndGetClassObjectKeepsTheFirst) {
    // Construction alone makes the object findable by its address, so static storage keeps that
    // address valid after the test returns.
    static QZ_TClass first(false, "RegistryTwin", 1, nullptr, nullptr, nullptr);
    EXPECT_EQ(QZ_TClass::FindClass("RegistryTwin"), &first);
    static QZ_TClass second(false, "RegistryTwin", 2, nullptr, nullptr, nullptr);
    EXPECT_EQ(QZ_TClass::FindClass("RegistryTwin"), &second);

    QZ_TClass* a = QZ_TClass::GetClassObject(false, "RegistryOnce", 4, nullptr, nullptr, nullptr);
    // The name alone decides here. The other arguments contradict the first call on purpose and
    // are ignored, so the size stays 4 and not 99.
    QZ_TClass* b = QZ_TClass::GetClassObject(true, "RegistryOnce", 99, &first, nullptr, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(b->Size(), 4u);
    EXPECT_FALSE(b->IsInterface());
    EXPECT_EQ(b->Superclass(), nullptr);
}

TEST(ClassRegistry, ManyNamesInOneBucketAreAllFound) {
    // Names differing only in a suffix spread over buckets; enough of them to collide somewhere.
    static char names[600][16];
    for (int i = 0; i < 600; ++i) {
        std::snprintf(names[i], sizeof names[i], "Crowd%d", i);
        QZ_TClass::GetClassObject(false, names[i], 1, nullptr, nullptr, nullptr);
    }
    // Looking names up only after the last registration shows that later insertions into a bucket
    // do not cut off earlier ones.
    for (int i = 0; i < 600; ++i) {
        QZ_TClass const* c = QZ_TClass::FindClass(names[i]);
        ASSERT_NE(c, nullptr);
        EXPECT_STREQ(c->Name(), names[i]);
    }
}

int gHookCalls = 0;
int gHookFailuresLeft = 0;
bool FlakyHook() {
    ++gHookCalls;
    if (gHookFailuresLeft > 0) {
        --gHookFailuresLeft;
        return false;
    }
    return true;
}
int gIfaceHookCalls = 0;
bool IfaceHook() {
    ++gIfaceHookCalls;
    return true;
}
bool FailingHook() {
    return false;
}

TEST(ClassRegistry, InitializeRemembersOnlySuccess) {
    QZ_TClass* cls =
        QZ_TClass::GetClassObject(false, "FlakyClass", 1, nullptr, nullptr, &FlakyHook);
    gHookCalls = 0;
    // One failure is arranged: the first Initialize fails, the second runs the hook again and
    // succeeds, and the third answers from memory, which makes two hook calls and not three.
    gHookFailuresLeft = 1;
    EXPECT_FALSE(cls->Initialize());
    EXPECT_FALSE(cls->InitSucceeded());
    EXPECT_TRUE(QZ_TClass::Initialized());
    EXPECT_TRUE(cls->Initialize());
    EXPECT_TRUE(cls->Initialize());
    EXPECT_EQ(gHookCalls, 2);
}

TEST(ClassRegistry, FailingSuperclassSkipsInterfacesAndHook) {
    QZ_TClass* bad =
        QZ_TClass::GetClassObject(false, "BadSuper", 1, nullptr, nullptr, &FailingHook);
    QZ_TClass* iface = QZ_TClass::GetClassObject(true, "ICounted", 0, nullptr, nullptr, &IfaceHook);
    gHookCalls = 0;
    gHookFailuresLeft = 0;
    gIfaceHookCalls = 0;
    QZ_TClass* sub = QZ_TClass::GetClassObject(false, "SubOfBad", 1, bad, nullptr, &FlakyHook);
    sub->AddInterface(iface);
    // The superclass is initialised first, and its failure ends the run before interfaces and the
    // class's own hook are reached.
    EXPECT_FALSE(sub->Initialize());
    EXPECT_EQ(gIfaceHookCalls, 0);
    EXPECT_EQ(gHookCalls, 0);

    QZ_TClass* good =
        QZ_TClass::GetClassObject(false, "SubOfGood", 1, nullptr, nullptr, &FlakyHook);
    good->AddInterface(iface);
    EXPECT_TRUE(good->Initialize());
    // The failed run never got to iface, so its hook runs for the first time here.
    EXPECT_EQ(gIfaceHookCalls, 1);
    EXPECT_EQ(gHookCalls, 1);
}

TEST(ClassRegistry, SuperclassAndInterfaceQueries) {
    QZ_TClass* base = QZ_TClass::GetClassObject(false, "QueryBase", 1, nullptr, nullptr, nullptr);
    QZ_TClass* inner = QZ_TClass::GetClassObject(true, "IInner", 0, nullptr, nullptr, nullptr);
    QZ_TClass* outer = QZ_TClass::GetClassObject(true, "IOuter", 0, nullptr, nullptr, nullptr);
    outer->AddInterface(inner);
    QZ_TClass* sub = QZ_TClass::GetClassObject(false, "QuerySub", 1, base, nullptr, nullptr);
    sub->AddInterface(outer);
    base->AddInterface(inner);

    // HasSuperclass counts the class itself and ignores interfaces. Implements follows interfaces,
    // including those of other interfaces, but leaves out the class itself, which RecImplements
    // accepts.
    EXPECT_TRUE(sub->HasSuperclass("QuerySub"));
    EXPECT_TRUE(sub->HasSuperclass("QueryBase"));
    EXPECT_FALSE(sub->HasSuperclass("IOuter"));
    EXPECT_TRUE(sub->Implements("IOuter"));
    EXPECT_TRUE(sub->Implements("IInner"));
    EXPECT_FALSE(sub->Implements("QuerySub"));
    EXPECT_TRUE(sub->RecImplements("QuerySub"));
    EXPECT_FALSE(base->Implements("IOuter"));
}

}  // namespace
