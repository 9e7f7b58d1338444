/*
 * Loads a small test module through QZ_TDynamicObject and checks symbol lookup, initialisation by
 * module name, copying, assignment and the exceptions thrown on failure. Failure tests run the
 * call inside Caught, which hands the exception back as a value, and read the text it carries with
 * DataString. Success tests use Call to look up a symbol and run it. The module counts its own
 * initialisations inside the loaded library, so tests compare that count relative to an earlier
 * reading and keep a handle open in between.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "qz_exceptions.h"
#include "qz_tclass.h"
#include "qz_tdynamicobject.h"
#include "qz_tstring.h"

namespace {

using IntFunction = int (*)();

QZ_TString const kModule(QZ_TEST_MODULE_PATH);

// The symbol must name a function that takes nothing and returns int, since the cast checks
// neither. A missing symbol throws in the lookup, before anything is called.
int Call(QZ_TDynamicObject& object, char const* symbol) {
    return reinterpret_cast<IntFunction>(object[symbol])();
}

QZ_TString DataString(QZ_EException const& e) {
    // A null cast result means the data is no string; the marker text then makes the caller's
    // comparison fail readably instead of dereferencing null.
    auto const* text = QZ_CastTo<QZ_TString>(&*e.QZ_Data());
    return text != nullptr ? *text : QZ_TString("(no string)");
}

// Runs the call, which must throw E; returns what it carried.
template <class E, class F>
E Caught(F&& call) {
    try {
        call();
    } catch (E const& e) {
        return e;
    }
    // Reached only when the call returns normally; an exception of another type passes through to
    // the test framework. The failure is not fatal, so a default-built E lets the caller's checks
    // run on.
    ADD_FAILURE() << "no " << E::QZ_StaticClassName();
    return E();
}

TEST(DynamicObject, NotLoadedObjectRefusesSymbolLookups) {
    // Clears errno so that the message compared below cannot depend on an error left by earlier
    // code.
    errno = 0;
    QZ_TDynamicObject object;
    EXPECT_FALSE(object.IsLoaded());
    auto const e = Caught<QZ_EDynamicObjectIsNotLoaded>([&] { object["anything"]; });
    EXPECT_EQ(e.QZ_Message(), QZ_TString("QZ_EDynamicObjectIsNotLoaded"));
    EXPECT_EQ(DataString(e), QZ_TString("anything"));
    EXPECT_EQ(e.QZ_ExceptionFile(), QZ_TString("QZTypes/Private/Source/qz_tdynamicobject"));

    // Creation through the class object gives a base pointer that the test must delete; the object
    // behind it starts not loaded.
    QZ_TObject* made = QZ_TDynamicObject::QZ_ClassObject()->CreateInstance();
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->ClassName(), "QZ_TDynamicObject");
    EXPECT_FALSE(static_cast<QZ_TDynamicObject*>(made)->IsLoaded());
    delete made;
}

TEST(DynamicObject, LoadFailuresCarryTheLoaderTextAndThePath) {
    QZ_TString const missing("/nonexistent/qz_no_such_module.so");
    auto const e =
        Caught<QZ_ECouldNotLoadDynamicObject>([&] { QZ_TDynamicObject object(missing, ""); });
    // Only the file name is searched for, because the rest of the loader's wording differs between
    // platforms.
    EXPECT_NE(std::string(e.QZ_Message().u8_str()).find("qz_no_such_module.so"), std::string::npos)
        << e.QZ_Message().u8_str();
    EXPECT_EQ(DataString(e), missing);
}

struct InitCase {
    // Also becomes the suffix of the test's name, so it must be unique and made of letters and
    // digits.
    char const* name;
    char const* module;
    bool loads;
    int initCalls;  // calls of the counting initialisation function
};

void PrintTo(InitCase const& c, std::ostream* out) {
    *out << c.name;
}

class DynamicObjectInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(DynamicObjectInit, ModuleNameDecidesTheInitialisation) {
    InitCase const& c = GetParam();
    // A handle of its own keeps the library, and so its call counter, alive across the load.
    QZ_TDynamicObject keeper(kModule, "");
    // Read before the load so that only the difference counts: for AnswersTrue it is 1, whatever
    // earlier tests left in the counter.
    int const before = Call(keeper, "qz_testmodule_good_calls");
    if (c.loads) {
        QZ_TDynamicObject object(kModule, c.module);
        EXPECT_TRUE(object.IsLoaded());
        EXPECT_EQ(Call(object, "qz_testmodule_answer"), 42);
    } else {
        // The library file itself is good here, so the error comes from the initialisation step
        // and carries the path, not the module name.
        auto const e = Caught<QZ_ECouldNotLoadDynamicObject>(
            [&] { QZ_TDynamicObject object(kModule, c.module); });
        EXPECT_EQ(e.QZ_Message(), QZ_TString("Initialization Failed"));
        EXPECT_EQ(DataString(e), kModule);
    }
    EXPECT_EQ(Call(keeper, "qz_testmodule_good_calls") - before, c.initCalls);
}

INSTANTIATE_TEST_SUITE_P(Modules, DynamicObjectInit,
                         ::testing::Values(InitCase{"NoModuleName", "", true, 0},
                                           InitCase{"AnswersTrue", "goodmodule", true, 1},
                                           InitCase{"AnswersFalse", "badmodule", false, 0},
                                           InitCase{"NoFunction", "othermodule", false, 0},
                                           InitCase{"NameIsCaseSensitive", "GoodModule", false, 0}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(DynamicObject, EveryLoadNamingTheModuleInitialisesCopiesDoNot) {
    QZ_TDynamicObject first(kModule, "goodmodule");
    // Already includes the load of first. Loading second makes it once + 1 and original once + 2;
    // the copy and the later assignment leave it there.
    int const once = Call(first, "qz_testmodule_good_calls");
    QZ_TDynamicObject second(kModule, "goodmodule");
    EXPECT_EQ(Call(second, "qz_testmodule_good_calls"), once + 1);

    auto* original = new QZ_TDynamicObject(kModule, "goodmodule");
    QZ_TDynamicObject copy(*original);
    EXPECT_EQ(copy.Path(), kModule);
    EXPECT_EQ(Call(copy, "qz_testmodule_good_calls"), once + 2);
    delete original;
    EXPECT_EQ(Call(copy, "qz_testmodule_answer"), 42);  // its own open keeps it loaded

    QZ_TDynamicObject unloaded;
    QZ_TDynamicObject unloadedCopy(unloaded);
    EXPECT_FALSE(unloadedCopy.IsLoaded());
    EXPECT_EQ(unloadedCopy.Path(), QZ_TString(""));

    QZ_TDynamicObject assigned;
    assigned = copy;
    EXPECT_EQ(Call(assigned, "qz_testmodule_good_calls"), once + 2);
    // An assignment that closed its own library before reading the source would find nothing left
    // to open here.
    assigned = assigned;
    EXPECT_TRUE(assigned.IsLoaded());
    EXPECT_EQ(Call(assigned, "qz_testmodule_answer"), 42);
}

TEST(DynamicObject, MissingSymbolLeavesTheObjectLoaded) {
    QZ_TDynamicObject object(kModule, "");
    auto const e = Caught<QZ_EDynamicObjectSymbolNotFound>([&] { object["qz_no_such_symbol"]; });
    EXPECT_EQ(DataString(e), QZ_TString("qz_no_such_symbol"));
    EXPECT_NE(std::string(e.QZ_Message().u8_str()).find("qz_no_such_symbol"), std::string::npos);
    EXPECT_TRUE(object.IsLoaded());
    EXPECT_EQ(Call(object, "qz_testmodule_answer"), 42);
}

TEST(DynamicObject, AssigningAPathUsesItAsTheModuleName) {
    QZ_TDynamicObject object(kModule, "");
    // The path doubles as the module name, and the library has no initialisation function under
    // such a name, so the load fails.
    auto const e = Caught<QZ_ECouldNotLoadDynamicObject>([&] { object = kModule; });
    EXPECT_EQ(e.QZ_Message(), QZ_TString("Initialization Failed"));
    EXPECT_FALSE(object.IsLoaded());  // the old library was closed first
    EXPECT_EQ(object.Path(), kModule);
}

TEST(DynamicObject, TheLibraryItselfLoadsByItsModuleName) {
    std::string const library = QZ_TYPES_LIBRARY_PATH;
    if (library.empty()) {
        GTEST_SKIP() << "QZTypes is linked statically into this test";
    }
    QZ_TDynamicObject object(QZ_TString(library.c_str()), "qztypes");
    // The symbol's name is built around the same module name that the constructor was given.
    EXPECT_NE(object["__QZ_INITIALIZATION_FUNCTION_qztypes__"], nullptr);
    EXPECT_TRUE(QZ_TClass::Initialized());
}

}  // namespace
