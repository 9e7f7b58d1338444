// The initialisation table is complete: after the library's initialisation every class of the
// library (found in the library file's own symbol table, so a class missing from the table
// cannot hide by never being touched) is registered and initialised, and no class object of the
// process is left uninitialised, even after every class has been used once. This program
// defines no classes of its own, so every class object it sees is the library's.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Private/Source/qz_init.h"
#include "qz_exceptions.h"
#include "qz_tclass.h"
#include "qz_tobject.h"

namespace {

// The variant's stand-ins for its scalar contents: registered so that type names resolve, but
// classes of no object and never initialised.
bool IsScalarStandIn(QZ_TClass const& cls) {
    for (QZ_TClass const* s :
         {&QZ_TClass::sIllegal, &QZ_TClass::sNull, &QZ_TClass::sInt8, &QZ_TClass::sInt16,
          &QZ_TClass::sInt32, &QZ_TClass::sInt64, &QZ_TClass::sUInt8, &QZ_TClass::sUInt16,
          &QZ_TClass::sUInt32, &QZ_TClass::sUInt64, &QZ_TClass::sBool, &QZ_TClass::sChar,
          &QZ_TClass::sFloat, &QZ_TClass::sDouble, &QZ_TClass::sPointer, &QZ_TClass::sCPointer}) {
        if (s == &cls) {
            return true;
        }
    }
    return false;
}

std::vector<QZ_TClass const*> RegisteredClasses() {
    std::vector<QZ_TClass const*> all;
    QZ_TClass::ForEachClass(
        [](QZ_TClass const& cls, void* out) {
            if (!IsScalarStandIn(cls)) {
                static_cast<std::vector<QZ_TClass const*>*>(out)->push_back(&cls);
            }
        },
        &all);
    return all;
}

std::set<std::string> Uninitialised() {
    std::set<std::string> names;
    for (QZ_TClass const* cls : RegisteredClasses()) {
        if (!cls->InitSucceeded()) {
            names.insert(cls->Name());
        }
    }
    return names;
}

// The classes whose class-object function the library file defines.
std::set<std::string> ClassesOfTheLibrary() {
    std::string const command =
        std::string("nm -C --defined-only '") + QZ_TYPES_LIBRARY_FILE + "' 2>/dev/null";
    std::set<std::string> names;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return names;
    }
    std::string const suffix = "::QZ_ClassObject()";
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        std::size_t const space = text.rfind(' ');
        if (text.size() > suffix.size() &&
            text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            space != std::string::npos) {
            names.insert(text.substr(space + 1, text.size() - suffix.size() - space - 1));
        }
    }
    pclose(pipe);
    return names;
}

TEST(InitializationTable, CoversEveryClassOfTheLibrary) {
    ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_qztypes__());
    std::set<std::string> const classes = ClassesOfTheLibrary();
    ASSERT_GT(classes.size(), 100u) << "no symbols read from " << QZ_TYPES_LIBRARY_FILE;
    std::size_t count = 0;
    qz_detail::InitEntry const* table = qz_detail::LibraryInitTable(count);
    std::set<std::string> listed;
    for (std::size_t i = 0; i < count; ++i) {
        listed.insert(table[i].name);
    }
    std::set<std::string> missing;
    for (std::string const& name : classes) {
        QZ_TClass const* cls = QZ_TClass::FindClass(name.c_str());
        if (listed.count(name) == 0 || cls == nullptr || !cls->InitSucceeded()) {
            missing.insert(name);
        }
    }
    EXPECT_EQ(missing, std::set<std::string>());
}

TEST(InitializationTable, LeavesNoRegisteredClassUninitialised) {
    ASSERT_TRUE(__QZ_INITIALIZATION_FUNCTION_qztypes__());
    std::size_t count = 0;
    qz_detail::LibraryInitTable(count);
    EXPECT_GE(RegisteredClasses().size(), count);
    EXPECT_EQ(Uninitialised(), std::set<std::string>());

    // Every exception class can arrive packed from a peer, so each must be known by name
    // without having been thrown here first.
    static char const* const kExceptionNames[] = {
#define QZ_EXCEPTION_NAME(C, P) #C,
        QZ_EXCEPTION_CATALOGUE(QZ_EXCEPTION_NAME)
#undef QZ_EXCEPTION_NAME
    };
    for (char const* name : kExceptionNames) {
        EXPECT_NE(QZ_TClass::FindClass(name), nullptr) << name;
    }

    // Making one object of every class registers whatever those classes create on first use;
    // all of it must have been initialised by the table already.
    for (QZ_TClass const* cls : RegisteredClasses()) {
        std::unique_ptr<QZ_TObject> made(cls->CreateInstance());
    }
    EXPECT_EQ(Uninitialised(), std::set<std::string>());
}

}  // namespace
