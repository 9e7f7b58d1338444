// The dialogs' texts: sizes at their unit edges, HTML escaping, and the notices file's
// paragraphs, bold product lines and the line-broken tail.
#include "cs_dialogtexts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace CorvaneSyncer {
namespace {

struct SizeCase {
    std::uint64_t bytes;
    char const* text;
};
class SizeText : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SizeText, ShowsTheLargestUnitReached) {
    EXPECT_EQ(sizeToQString(GetParam().bytes).toStdString(), GetParam().text);
}
// Four significant digits are shown: 1234567 / 1048576 = 1.17738 gives 1.177. The unit is chosen
// before rounding, so 1048575 stays in KB, where 1023.999 rounds up to 1024. GB is the largest
// unit, hence 5120 GB.
INSTANTIATE_TEST_SUITE_P(Sizes, SizeText,
                         ::testing::Values(SizeCase{0, "0 bytes"}, SizeCase{1023, "1023 bytes"},
                                           SizeCase{1024, "1 KB"}, SizeCase{1536, "1.5 KB"},
                                           SizeCase{1048575, "1024 KB"}, SizeCase{1048576, "1 MB"},
                                           SizeCase{1234567, "1.177 MB"},
                                           SizeCase{1073741824, "1 GB"},
                                           SizeCase{1610612736, "1.5 GB"},
                                           SizeCase{5497558138880ULL, "5120 GB"}));

struct HtmlCase {
    char const* text;
    char const* html;
};
class HtmlText : public ::testing::TestWithParam<HtmlCase> {};

TEST_P(HtmlText, EscapesMarkup) {
    EXPECT_EQ(ToHtml(QString::fromUtf8(GetParam().text)).toStdString(), GetParam().html);
}
// Two single quotes in a row become one double-quote entity, taken from the left, so three give
// the entity and one remaining quote. A lone one stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Escapes, HtmlText,
    ::testing::Values(HtmlCase{"plain", "plain"}, HtmlCase{"a<b>c", "a&lt;b&gt;c"},
                      // "&" goes first, so the entities made afterwards stay intact.
                      HtmlCase{"&lt; & <", "&amp;lt; &amp; &lt;"},
                      HtmlCase{"say \"hi\"", "say &quot;hi&quot;"},
                      HtmlCase{"''quoted'' it's", "&quot;quoted&quot; it's"},
                      HtmlCase{"'''", "&quot;'"}));

class NoticesFile : public ::testing::Test {
  protected:
    void TearDown() override { std::filesystem::remove(path_); }
    QString Read(std::string const& content) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the reader opens the file.
        std::ofstream(path_, std::ios::binary) << content;
        return ReadCopyrightNotices(QString::fromStdString(path_.string()));
    }
    std::filesystem::path const path_ =
        std::filesystem::temp_directory_path() /
        ("cs-notices-" + std::to_string(::getpid()) + ".txt");  // tests run side by side
};

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct NoticesCase {
    char const* name;
    char const* file;
    char const* html;
};
class NoticesParagraphs : public NoticesFile, public ::testing::WithParamInterface<NoticesCase> {};

TEST_P(NoticesParagraphs, BecomeHtml) {
    EXPECT_EQ(Read(GetParam().file).toStdString(), GetParam().html);
}
// Lines of a paragraph are joined with nothing between them. A blank or dash line closes the
// paragraph, and several in a row close it just once. Bold needs the product marker on a
// paragraph's only line. Text after the last separator is not wrapped. In the tail, three line
// breaks come before the legal-notices line and one follows each line, yet a blank line still
// closes the paragraph, which leaves "line two" bare.
INSTANTIATE_TEST_SUITE_P(
    Cases, NoticesParagraphs,
    ::testing::Values(
        NoticesCase{"OneProductLineIsBold", "This product includes zlib.\n\n",
                    "<p><strong>This product includes zlib.</strong></p>"},
        NoticesCase{"TwoLinesAreNotBold",
                    "This product includes zlib.\r\nThis product includes SQLite.\r\n\r\n",
                    "<p>This product includes zlib.This product includes SQLite.</p>"},
        NoticesCase{"TheMarkerCountsOnlyOnTheFirstLine",
                    "Licensed as follows:\nThis product includes zlib.\n   \n",
                    "<p>Licensed as follows:This product includes zlib.</p>"},
        NoticesCase{"DashLinesAndBlanksSeparateAndVanish", "a & b\n----\n\n<c>\n-\n",
                    "<p>a &amp; b</p><p>&lt;c&gt;</p>"},
        NoticesCase{"TheLastParagraphStaysBare", "first\n\nThis product includes zlib.",
                    "<p>first</p>This product includes zlib."},
        NoticesCase{"TheTailKeepsItsLineBreaks",
                    "intro\n\nFor more legal notices, see below\nline one\n\nline two\n",
                    "<p>intro</p><p><br><br><br>For more legal notices, see below<br>line "
                    "one<br></p>line two<br>"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(NoticesFile, AMissingFileAddsNothing) {
    // The caller's text is appended to in place, so a file that cannot be opened must leave it
    // exactly as it was.
    QString html = "kept";
    AppendTextFileToHtml(html, (path_.string() + ".missing"));
    EXPECT_EQ(html, "kept");
}

TEST(CopyrightText, CarriesTheYearAndItsLineBreak) {
    EXPECT_TRUE(GetCopyrightString().contains(GetCopyrightYearString()));
    EXPECT_TRUE(GetCopyrightString().contains("<br/>"));
}

}  // namespace
}  // namespace CorvaneSyncer
