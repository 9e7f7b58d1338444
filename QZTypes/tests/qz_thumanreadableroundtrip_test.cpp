// Text round trips of the library's values, the "C" number conventions under another locale,
// and the nesting limit on container text.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "qz_exceptions.h"
#include "qz_tany.h"
#include "qz_tarray.h"
#include "qz_tdict.h"
#include "qz_thumanreadable_test_support.h"
#include "qz_tlist.h"
#include "qz_tpackage.h"
#include "qz_tqueue.h"
#include "qz_ttime.h"
#include "qz_ttree.h"

QZ_IMPLEMENT_HRTESTNODE()

namespace {

using hrtest::Extract;
using hrtest::Input;
using hrtest::Output;

class RoundTrip : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // What the library initialisation does for these classes: packing codes, the null
        // variant, class objects findable by name.
        for (QZ_TClass* cls :
             {QZ_TAny::QZ_ClassObject(), QZ_TString::QZ_ClassObject(), QZ_TDict::QZ_ClassObject(),
              QZ_TArray::QZ_ClassObject(), QZ_TList::QZ_ClassObject(), QZ_TQueue::QZ_ClassObject(),
              QZ_TTree::QZ_ClassObject(), QZ_TTime::QZ_ClassObject(),
              QZ_TInterval::QZ_ClassObject(), QZ_TPackage::QZ_ClassObject(),
              QZ_EHRSyntaxError::QZ_ClassObject(), HRTestNode::QZ_ClassObject()}) {
            cls->Initialize();
        }
    }
};

template <class T>
std::string TextOf(T const& value) {
    Output out;
    *out << static_cast<QZ_IHumanReadable const&>(value);
    return out.Text();
}

// Extracts the text and checks that it gives an object of the same class that is identical.
void ExpectSameAfterExtract(QZ_IPackable const& original, std::string const& text) {
    // Container texts can run to many lines, so the trace carries just the first 200 characters.
    SCOPED_TRACE(text.substr(0, 200));
    Input in(text);
    std::unique_ptr<QZ_IInterface> object(in->Extract());
    // A failing ASSERT leaves this helper and not the test that called it, so a caller goes on to
    // its next value after a failure here.
    ASSERT_NE(object, nullptr);
    auto* packable = QZ_CastTo<QZ_IPackable>(object.get());
    ASSERT_NE(packable, nullptr);
    EXPECT_STREQ(object->ClassName(), static_cast<QZ_IInterface const&>(original).ClassName());
    EXPECT_TRUE(original.QZ_IsIdent(*packable));
    // The -1 shows that Extract used up the whole text. A reader that stopped early, say before a
    // closing brace, would leave a byte here even when the object itself compared as identical.
    EXPECT_EQ(in.Next(), -1);
}

// Builds 300 strings of up to 40 picks each and sends them through both ways of reading: the typed
// reader into an existing string, then Extract, which makes a new object. A pick can add a
// surrogate pair, so a string may hold as many as 80 units. The fixed seed makes a failure
// repeatable with the same standard library.
TEST_F(RoundTrip, RandomStrings) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> length(0, 40);
    // Units from every range the UTF-8 form has: ASCII with controls, quotes and backslashes,
    // two-byte, three-byte, and surrogate pairs.
    std::vector<std::pair<unsigned, unsigned>> const ranges = {
        {0x01, 0x7F}, {0x22, 0x22}, {0x5C, 0x5C}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFD}};
    // The upper bound of the distribution is inclusive, so pick gives 0 to 6 for the six ranges.
    // The extra result, 6, has no entry in the table and stands for a surrogate pair.
    std::uniform_int_distribution<std::size_t> pick(0, ranges.size());
    for (int round = 0; round < 300; ++round) {
        std::u16string units;
        int const n = length(random);
        for (int i = 0; i < n; ++i) {
            std::size_t const r = pick(random);
            if (r == ranges.size()) {
                // The remainder keeps the first unit in 0xD800 to 0xDBFF and the second in 0xDC00
                // to 0xDFFF. Added in this order they form one valid pair, for example 0xD83D
                // 0xDE00; in the other order they would be two lone surrogates.
                units += static_cast<char16_t>(0xD800 + random() % 0x400);
                units += static_cast<char16_t>(0xDC00 + random() % 0x400);
                continue;
            }
            std::uniform_int_distribution<unsigned> unit(ranges[r].first, ranges[r].second);
            units += static_cast<char16_t>(unit(random));
        }
        // The constructor gets a pointer without a length, so a zero unit would cut the string
        // short. The ranges above begin at 0x01 and so cannot produce one.
        QZ_TString const s(units.c_str());
        std::string const text = TextOf(s);
        for (char const c : text) {
            // The literal has to be printable ASCII whatever the units were, with the rest
            // escaped. The two bounds also catch a raw byte from 0x80 up whether char is signed
            // (then it is negative) or unsigned (then it is above 126).
            ASSERT_TRUE(c >= 32 && c <= 126) << text;
        }
        Input in(text);
        QZ_TString back;
        *in >> static_cast<QZ_IHumanReadable&>(back);
        EXPECT_TRUE(back == s) << text;
        ExpectSameAfterExtract(s, text);
    }
}

TEST_F(RoundTrip, Variants) {
    HRTestNode node(5);
    std::vector<QZ_TAny> const values = {
        QZ_TAny(static_cast<signed char>(-5)),
        QZ_TAny(static_cast<short>(-300)),
        QZ_TAny(123456),
        QZ_TAny(-123456789012LL),
        QZ_TAny(static_cast<unsigned char>(250)),
        QZ_TAny(static_cast<unsigned short>(60000)),
        QZ_TAny(4000000000u),
        QZ_TAny(18000000000000000000ULL),
        QZ_TAny(true),
        QZ_TAny(false),
        QZ_TAny('\''),
        QZ_TAny('\xE9'),
        QZ_TAny(0.5f),
        QZ_TAny(-2.25),
        QZ_TAny("a \"quoted\" text\n"),
        QZ_TAny(QZ_TAny::Illegal()),
        QZ_TAny(QZ_TAny::Null()),
        QZ_TAny(static_cast<QZ_IPackable const&>(node)),
    };
    for (auto const& v : values) {
        std::string const text = TextOf(v);
        SCOPED_TRACE(text);
        Input in(text);
        QZ_TAny back;
        *in >> static_cast<QZ_IHumanReadable&>(back);
        // The type code is checked apart from the value, so that a short coming back as an int is
        // caught even if operator== were to compare the numbers alone.
        EXPECT_EQ(back.Type(), v.Type());
        EXPECT_TRUE(back == v);
        EXPECT_EQ(in.Next(), -1);
    }
    // Extract takes these words in upper or lower case, so a round trip does not pin down their
    // spelling. The exact tokens are therefore compared here.
    EXPECT_EQ(TextOf(QZ_TAny(QZ_TAny::Illegal())), "ILLEGAL");
    EXPECT_EQ(TextOf(QZ_TAny(QZ_TAny::Null())), "NULL");
    EXPECT_EQ(TextOf(QZ_TAny(static_cast<short>(-3))), "-3S");
}

TEST_F(RoundTrip, PackableWithoutTextFormGoesThroughTheHexForm) {
    QZ_TPackage package;
    package << 1 << QZ_TString("x");
    QZ_TAny const held{static_cast<QZ_IPackable const&>(package)};
    std::string const text = TextOf(held);
    // With a start position of 0, rfind can match nowhere but at the beginning, which makes this a
    // prefix test that does not search the rest of the text.
    EXPECT_EQ(text.rfind("QZ_IPackable {\n  0d", 0), 0u) << text;
    Input in(text);
    QZ_TAny back;
    *in >> static_cast<QZ_IHumanReadable&>(back);
    // The type has to be right before the variant is dereferenced on the next line, so this is an
    // ASSERT and not an EXPECT.
    ASSERT_EQ(back.Type(), QZ_TAny::kOwnedObject);
    EXPECT_TRUE(package.QZ_IsIdent(*back));
}

TEST_F(RoundTrip, Exceptions) {
    QZ_EHRSyntaxError error(QZ_TString(" at line 12"), QZ_TAny(42));
    // Gives the exception a line and a file without throwing it. The 77 is looked for again after
    // the round trip, which shows that the place of the throw is part of the text.
    error.__PREPARE_FOR_THROW__(77, "QZTypes/Private/Source/somewhere");
    QZ_TAny const held{static_cast<QZ_IPackable const&>(error)};
    std::string const text = TextOf(held);
    Input in(text);
    std::unique_ptr<QZ_IInterface> object(in->Extract());
    auto* any = QZ_CastTo<QZ_TAny>(object.get());
    ASSERT_NE(any, nullptr);
    // The variant is dereferenced twice, first the pointer to it and then the variant itself, to
    // reach the object it holds. The address of that object is what the cast needs.
    auto* back = QZ_CastTo<QZ_EHRSyntaxError>(&**any);
    ASSERT_NE(back, nullptr) << text;
    EXPECT_STREQ(back->QZ_Message().c_str(), " at line 12");
    EXPECT_EQ(back->QZ_ExceptionLine(), 77u);
    EXPECT_TRUE(back->QZ_Data() == QZ_TAny(42));
}

// The values are nested on purpose: the tree holds the array, the array holds the dictionary and
// the dictionary holds the list. The tree's text therefore has four frames inside one another, and
// a mistake in an inner container also shows up in the outer ones.
TEST_F(RoundTrip, Containers) {
    QZ_TList list;
    list.Add(QZ_TAny(1));
    list.Add(QZ_TAny("two"));
    list.Add(QZ_TAny(3.5));

    QZ_TDict dict;
    dict.Add("alpha", QZ_TAny(1));
    dict.Add("beta", QZ_TAny(static_cast<QZ_IPackable const&>(list)));
    dict.Add(QZ_TString("gamma"), QZ_TAny('g'));

    QZ_TArray array(3);
    array[0] = QZ_TAny(static_cast<QZ_IPackable const&>(dict));
    array[1] = QZ_TAny(-7LL);
    array[2] = QZ_TAny(QZ_TAny::Null());

    QZ_TQueue queue;
    queue.Add(QZ_TAny("low"), 1);
    queue.Add(QZ_TAny("high"), 9);

    QZ_TTree tree;
    tree.Add(QZ_TString("k"), QZ_TAny(static_cast<QZ_IPackable const&>(array)));

    QZ_TTime const time(1700000000ULL, 250000u);
    QZ_TInterval const interval(-90, 5);

    ExpectSameAfterExtract(list, TextOf(list));
    ExpectSameAfterExtract(dict, TextOf(dict));
    ExpectSameAfterExtract(array, TextOf(array));
    ExpectSameAfterExtract(queue, TextOf(queue));
    ExpectSameAfterExtract(tree, TextOf(tree));
    ExpectSameAfterExtract(time, TextOf(time));
    ExpectSameAfterExtract(interval, TextOf(interval));

    // Empty containers too.
    ExpectSameAfterExtract(QZ_TList(), TextOf(QZ_TList()));
    ExpectSameAfterExtract(QZ_TDict(), TextOf(QZ_TDict()));
}

// Keys of the text form against those of the printed form, which lists the entries in the
// same (storage) order: sizes around the writer's batch of entries gathered at a time.
TEST_F(RoundTrip, HashedContainersWriteEveryEntryInStorageOrder) {
    // Cuts out what stands between each opening mark and the next closing mark, in the order of
    // the text: with the marks used for the text form, [ "k3" ] gives k3. The keys are a k and a
    // number, so none of them can contain a mark and be cut in the wrong place.
    auto keysIn = [](std::string const& text, std::string const& open, std::string const& close) {
        std::vector<std::string> keys;
        for (std::size_t at = text.find(open); at != std::string::npos;
             at = text.find(open, at + 1)) {
            std::size_t const from = at + open.size();
            keys.push_back(text.substr(from, text.find(close, from) - from));
        }
        return keys;
    };
    auto check = [&](auto& container, int entries) {
        SCOPED_TRACE(entries);
        for (int i = 0; i < entries; ++i) {
            container.Add(QZ_TString(("k" + std::to_string(i)).c_str()), QZ_TAny(i));
        }
        std::ostringstream printed;
        container.PrintOn(printed);
        std::vector<std::string> const text = keysIn(TextOf(container), "[ \"", "\" ]");
        // The count is checked on its own, because two empty lists of keys would pass the
        // comparison on the next line.
        EXPECT_EQ(text.size(), static_cast<std::size_t>(entries));
        // Comparing the lists as sequences finds an entry that is missing, written twice or out of
        // order, which a comparison of sizes would not.
        EXPECT_EQ(text, keysIn(printed.str(), "[", "]"));
        ExpectSameAfterExtract(container, TextOf(container));
    };
    // 15, 16 and 17 lie on both sides of one batch of sixteen, and 40 needs two full batches and a
    // part of a third (16 + 16 + 8).
    for (int entries : {15, 16, 17, 40}) {
        QZ_TDict dict;
        check(dict, entries);
        QZ_TTree tree;
        check(tree, entries);
    }
}

// Entries spliced into the text of an empty container: quoted keys (escaped, repeated, empty)
// beside keys of other kinds; the last value of a repeated key wins.
TEST_F(RoundTrip, HashedContainersReadEveryKindOfKey) {
    // Puts the entries before the last closing brace, so the frame around them is the one the
    // writer itself made for an empty container. The string is taken by value and changed locally;
    // the lambda returns a copy, so the reference that insert gives back does not outlive it.
    auto withEntries = [](std::string empty, std::string const& entries) {
        return empty.insert(empty.rfind('}'), entries + "\n");
    };
    auto check = [&](auto& empty) {
        std::string const text = withEntries(TextOf(empty),
                                             "[ \"a\" ] = 1\n"
                                             "[ \"tab\\there\" ] = 2\n"
                                             "[ \"\" ] = 3\n"
                                             "[ 7 ] = \"seven\"\n"
                                             "[ \"a\" ] = 4");
        SCOPED_TRACE(text);
        Input in(text);
        std::unique_ptr<QZ_IInterface> object(in->Extract());
        auto* read = QZ_CastTo<std::remove_reference_t<decltype(empty)>>(object.get());
        ASSERT_NE(read, nullptr);
        // Five entries are read but "a" stands there twice, so four keys remain, with 4 as the
        // value of "a".
        EXPECT_EQ(read->Entries(), 4u);
        EXPECT_EQ((*read)[QZ_TString("a")], QZ_TAny(4));
        EXPECT_EQ((*read)[QZ_TString("tab\there")], QZ_TAny(2));
        EXPECT_EQ((*read)[QZ_TString("")], QZ_TAny(3));
        EXPECT_EQ((*read)[QZ_TAny(7)], QZ_TAny("seven"));

        // A quoted key not followed by its bracket, or by the equals sign.
        for (char const* bad : {"[ \"a\" = 1", "[ \"a\" ] 1", "[ \"a\" 1 ] = 2"}) {
            Input broken(withEntries(TextOf(empty), bad));
            // If the broken text were accepted, the unique_ptr would own the object and free it,
            // so a failing check does not leak as well.
            EXPECT_THROW(std::unique_ptr<QZ_IInterface>(broken->Extract()), QZ_EHRSyntaxError)
                << bad;
        }
    };
    QZ_TDict const dict;
    check(dict);
    QZ_TTree const tree;
    check(tree);
}

// One hundred levels have to be readable, while a hundred thousand must end in a syntax error and
// not in a stack that runs out, since each level of text means another nested read.
TEST_F(RoundTrip, NestedContainerTextIsLimited) {
    auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) {
            text += "QZ_TList {\n";
        }
        for (int i = 0; i < depth; ++i) {
            text += "}\n";
        }
        return text;
    };
    auto ok = Extract(nested(100));
    EXPECT_NE(QZ_CastTo<QZ_TList>(ok.get()), nullptr);
    EXPECT_THROW(Extract(nested(100000)), QZ_EHRSyntaxError);

    std::string dicts;
    for (int i = 0; i < 100000; ++i) {
        dicts += "QZ_TDict { \"k\" ";
    }
    EXPECT_THROW(Extract(dicts), QZ_EHRSyntaxError);
}

// Switches LC_NUMERIC to a locale with a decimal comma for one test, if one can be had: an
// installed one, or one built into a temporary directory with localedef.
class CommaLocale {
  public:
    CommaLocale() {
        char const* old = std::setlocale(LC_NUMERIC, nullptr);
        // The call above changes nothing, it asks for the current name. The result points into
        // storage of the C library that a later setlocale may overwrite, so the name is copied
        // before the switch.
        mOld = old != nullptr ? old : "C";
        for (char const* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE", "fr_FR"}) {
            // A failed setlocale returns null and leaves the locale as it was, so the names can be
            // tried one after another until one is taken.
            if (std::setlocale(LC_NUMERIC, name) != nullptr) {
                mActive = true;
                return;
            }
        }
        if (std::system("command -v localedef >/dev/null 2>&1") != 0) {
            return;
        }
        // The process number keeps test programs that run at the same time out of each other's
        // directory. A path that is not empty also tells the destructor that there is something to
        // remove.
        mDir = std::filesystem::temp_directory_path() / ("qz_locale_" + std::to_string(::getpid()));
        std::filesystem::create_directories(mDir);
        std::string const command =
            "localedef -i de_DE -f UTF-8 '" + (mDir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
        // Returning from here still completes the constructor, so the destructor runs later and
        // removes the directory even though no locale came of it.
        if (std::system(command.c_str()) != 0) {
            return;
        }
        ::setenv("LOCPATH", mDir.c_str(), 1);
        // The C library reads LOCPATH when it looks a locale up, so the variable has to be set
        // before this call for the newly built locale to be found.
        mActive = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    }
    ~CommaLocale() {
        // The old locale comes back before LOCPATH and the directory that the temporary one was
        // loaded from go away.
        std::setlocale(LC_NUMERIC, mOld.c_str());
        if (!mDir.empty()) {
            ::unsetenv("LOCPATH");
            std::error_code ignored;
            // With an error code given, remove_all reports failures through it and does not throw
            // a filesystem error, which would end the program if it left a destructor.
            std::filesystem::remove_all(mDir, ignored);
        }
    }
    bool Active() const { return mActive; }

  private:
    std::string mOld;
    std::filesystem::path mDir;
    bool mActive = false;
};

// The locale belongs to the whole process, so it is held by an object whose destructor puts it
// back on each way out of the test: the skip, a failed ASSERT or the normal end.
TEST_F(RoundTrip, NumbersIgnoreTheProcessLocale) {
    CommaLocale locale;
    if (!locale.Active()) {
        GTEST_SKIP() << "no locale with a decimal comma available";
    }
    char probe[32];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    // Shows that the C library now prints a comma. Without this, the checks below would pass under
    // the "C" locale and prove nothing.
    ASSERT_STREQ(probe, "1,5") << "the locale did not take effect";

    Output out;
    *out << 1.5 << ' ' << 2.25f << ' ' << 1234567.5;
    // A char is written as a quoted token, so the blanks between the numbers appear as ' ' with
    // their quotes.
    EXPECT_EQ(out.Text(), "1.500000' '2.250000S' '1234567.500000");

    Input in("0.125 3.5S 1.5e3 2,5");
    double d = 0;
    float f = 0;
    *in >> d;
    EXPECT_EQ(d, 0.125);
    *in >> f;
    EXPECT_EQ(f, 3.5f);
    std::unique_ptr<QZ_IInterface> object(in->Extract());
    EXPECT_EQ(static_cast<double>(*QZ_CastTo<QZ_TAny>(object.get())), 1500.0);
    // The comma is not a decimal point here, whatever the locale says.
    *in >> d;
    // The number ends at the comma: 2 is read, the comma is the next unread byte and the 5 stands
    // behind it. A reader that followed the locale would give 2.5 and leave nothing.
    EXPECT_EQ(d, 2.0);
    EXPECT_EQ(in.Next(), ',');
}

}  // namespace
