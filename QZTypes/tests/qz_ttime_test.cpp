/*
 * Tests QZ_TTime, a point in time held as seconds since 1970 plus microseconds, and QZ_TInterval,
 * a signed difference held the same way. The checks cover construction and carrying, arithmetic,
 * calendar fields with their setters, and the packed and text forms, which are written out and
 * read back. Conversion between seconds and local fields depends on the time zone of the process,
 * so tests that need one run in a fixture that holds a ScopedTZ. Results are compared field by
 * field, because some operations leave microseconds that a normalised pair would not have. Near
 * the end, damaged text is fed to both readers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "qz_exceptions.h"
#include "qz_tany.h"
#include "qz_tdatastream.h"
#include "qz_thumanreadablestream.h"
#include "qz_tmemorystream.h"
#include "qz_tstring.h"
#include "qz_ttime.h"

#include "../../platform/tests/qz_scoped_tz.h"
#include "qz_roundtrip_test_support.h"

namespace {

// A POSIX zone rule, in which the sign counts westwards, so CET-1 is one hour ahead of UTC. Summer
// time runs from the last Sunday of March at 02:00 to the last Sunday of October at 03:00 local
// time, in 2025 from 30 March to 26 October.
constexpr char const* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

class TimeUTC : public ::testing::Test {
  protected:
    ScopedTZ mZone{"UTC0"};
};

// Local time differs from GMT by one hour in winter and two in summer here, so mixing up local and
// GMT fields shows as a wrong hour.
class TimeCET : public ::testing::Test {
  protected:
    ScopedTZ mZone{kCentralEurope};
};

using qztest::PackBody;

using qztest::ReadText;
using qztest::WriteText;

// Compares the stored pair and not the instant: (5, 1000000) and (6, 0) are the same moment but do
// not match here.
void ExpectTime(QZ_TTime const& t, unsigned long long seconds, unsigned int micros) {
    EXPECT_EQ(t.Seconds(), seconds);
    EXPECT_EQ(t.Micros(), micros);
}

void ExpectInterval(QZ_TInterval const& d, long long seconds, int micros) {
    EXPECT_EQ(d.Seconds(), seconds);
    EXPECT_EQ(d.Micros(), micros);
}

// ---------------------------------------------------------------------------------------------
// QZ_TTime

TEST(Time, MicrosAboveOneSecondCarryIntoTheSeconds) {
    // The constructor carries seconds until at most 1000000 micros are left, so exactly 1000000
    // can remain. From 2000000 one second is carried and 1000000 stays. 0xFFFFFFFF is 4294967295,
    // which carries 4294 seconds and gives 5 + 4294 = 4299 with 967295 left.
    struct Case {
        unsigned long long seconds;
        unsigned int micros;
        unsigned long long wantSeconds;
        unsigned int wantMicros;
    };
    Case const cases[] = {
        {5, 0, 5, 0},
        {5, 999999, 5, 999999},
        {5, 1000000, 5, 1000000},  // kept, not carried
        {5, 1000001, 6, 1},
        {5, 2000000, 6, 1000000},
        {5, 2500000, 7, 500000},
        {5, 0xFFFFFFFFu, 4299, 967295},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.micros);
        ExpectTime(QZ_TTime(c.seconds, c.micros), c.wantSeconds, c.wantMicros);
    }
}

TEST(Time, IntervalArithmeticTakesOneCarryStep) {
    // One carry or borrow is enough for each of these sums. 10 seconds less one microsecond is
    // (10, -1), which becomes (9, 999999); (10, 500000) plus (-3, -600000) is (7, -100000), which
    // becomes (6, 900000).
    ExpectTime(QZ_TTime(10ull, 0) - QZ_TInterval(0, 1), 9, 999999);
    ExpectTime(QZ_TTime(10ull, 999999) + QZ_TInterval(0, 2), 11, 1);
    ExpectTime(QZ_TTime(10ull, 500000) + QZ_TInterval(-3, -600000), 6, 900000);
    ExpectTime(QZ_TInterval(0, 2) + QZ_TTime(10ull, 999999), 11, 1);
    ExpectTime(QZ_TInterval(-1, -1) + QZ_TTime(10ull, 0), 8, 999999);

    QZ_TTime t(100ull, 250);
    t += QZ_TInterval(1, 999999);
    ExpectTime(t, 102, 249);
    t -= QZ_TInterval(2, 250);
    ExpectTime(t, 99, 999999);

    // A difference of two times is signed. The raw fields -1 and 999999 have opposite signs, so
    // one second moves over and leaves (0, -1). In the last case (100, -5) becomes (99, 999995).
    ExpectInterval(QZ_TTime(100ull, 999999) - QZ_TTime(101ull, 0), 0, -1);
    ExpectInterval(QZ_TTime(101ull, 0) - QZ_TTime(100ull, 999999), 0, 1);
    ExpectInterval(QZ_TInterval(QZ_TTime(200ull, 5), QZ_TTime(100ull, 10)), 99, 999995);
}

TEST(Time, ComparisonAndWithinOneSecond) {
    EXPECT_TRUE(QZ_TTime(5ull, 7) < QZ_TTime(6ull, 0));
    // Seconds are compared before micros, so (5, 1000000) sorts before (6, 0) although both name
    // the same instant.
    EXPECT_TRUE(QZ_TTime(6ull, 0) > QZ_TTime(5ull, 1000000));
    EXPECT_TRUE(QZ_TTime(6ull, 1) >= QZ_TTime(6ull, 1));
    EXPECT_FALSE(QZ_TTime(6ull, 1) <= QZ_TTime(6ull, 0));
    EXPECT_FALSE(QZ_TTime(6ull, 1) == QZ_TTime(6ull, 0));

    // The ^ operator is true when two times lie less than one second apart, in either order.
    // 101.000000 and 100.000001 differ by 999999 microseconds and pass; a difference of exactly
    // one second does not.
    struct Case {
        QZ_TTime a;
        QZ_TTime b;
        bool within;
    };
    Case const cases[] = {
        {QZ_TTime(100ull, 0), QZ_TTime(100ull, 999999), true},
        {QZ_TTime(101ull, 0), QZ_TTime(100ull, 1), true},
        {QZ_TTime(100ull, 1), QZ_TTime(101ull, 0), true},
        {QZ_TTime(101ull, 0), QZ_TTime(100ull, 0), false},
        {QZ_TTime(100ull, 0), QZ_TTime(101ull, 0), false},
        {QZ_TTime(102ull, 0), QZ_TTime(100ull, 999999), false},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(c.a ^ c.b, c.within) << c.a.Seconds() << "." << c.a.Micros() << " ^ "
                                       << c.b.Seconds() << "." << c.b.Micros();
    }
}

TEST_F(TimeUTC, FieldsOfTheEpochAndAKnownDate) {
    QZ_TTime const epoch(0ull, 0);
    EXPECT_EQ(epoch.GMTWeekday(), 5);  // Thursday
    EXPECT_EQ(epoch.GMTYear(), 1970);
    EXPECT_EQ(epoch.GMTMonth(), 1);
    EXPECT_EQ(epoch.GMTDay(), 1);

    // 2026-12-17 18:46:39 UTC, a Thursday.
    QZ_TTime const t(1797533199ull, 250);
    EXPECT_EQ(t.Year(), 2026);
    EXPECT_EQ(t.Month(), 12);
    EXPECT_EQ(t.Day(), 17);
    EXPECT_EQ(t.Hour(), 18);
    EXPECT_EQ(t.Minute(), 46);
    EXPECT_EQ(t.Second(), 39);
    EXPECT_EQ(t.Micros(), 250u);
    EXPECT_EQ(t.Weekday(), 5);
    EXPECT_EQ(t.GMTHour(), 18);
}

TEST_F(TimeUTC, FieldConstructors) {
    ExpectTime(QZ_TTime(QZ_TTime::GMT, 1970, 1, 1, 0, 0, 0, 0), 0, 0);
    // One second before the epoch converts to -1, the value the C library also returns for a
    // failed conversion, so the two cannot be told apart.
    EXPECT_THROW(QZ_TTime(QZ_TTime::GMT, 1969, 12, 31, 23, 59, 59, 0), QZ_EIllegalTime);
    // Out-of-range fields are normalised; micros are stored as given.
    QZ_TTime const normalised(QZ_TTime::GMT, 2025, 1, 32, 0, 0, 0, 3000000);
    // Day 32 of January rolls over to 1 February. Unlike the constructor from seconds and micros,
    // this one does not carry the 3000000 into the seconds.
    EXPECT_EQ(normalised.GMTMonth(), 2);
    EXPECT_EQ(normalised.GMTDay(), 1);
    EXPECT_EQ(normalised.Micros(), 3000000u);
    QZ_TTime const local(2025, 4, 3, 7, 5, 9, 0);
    EXPECT_EQ(local.Seconds(), 1743663909ull);

    std::time_t const minusOne = -1;
    // The braces matter: QZ_TTime(minusOne) as a statement would declare a new variable called
    // minusOne instead of building a time from it.
    EXPECT_THROW(QZ_TTime{minusOne}, QZ_EIllegalTime);
    std::tm fields{};
    // tm_year counts from 1900, so 125 is 2025. The month stays 0, which is January, but the day
    // must be set, because day 0 would roll back to 31 December.
    fields.tm_year = 125;
    fields.tm_mday = 1;
    EXPECT_EQ(QZ_TTime(&fields).Seconds(), 1735689600ull);
}

TEST_F(TimeUTC, NegativeTimeIsKeptAndPackedButNeverConverted) {
    std::time_t const minusTwo = -2;
    QZ_TTime const t(minusTwo);
    EXPECT_EQ(t.Seconds(), 0xFFFFFFFFFFFFFFFEull);
    try {
        (void)t.Day();
        FAIL() << "Day of a negative time";
    } catch (QZ_EIllegalTime const& e) {
        EXPECT_TRUE(e.QZ_Message() == "overflow");
        EXPECT_EQ(static_cast<unsigned long long>(e.QZ_Data()), 0xFFFFFFFFFFFFFFFEull);
    }
    EXPECT_THROW((void)QZ_TString(t), QZ_EIllegalTime);
    EXPECT_THROW((void)t.Format(QZ_TString("%Y")), QZ_EIllegalTime);
    EXPECT_THROW(QZ_TTime(t).SetGMTHour(1), QZ_EIllegalTime);
    EXPECT_EQ(t.Micros(), 0u);  // the micros need no conversion
    std::vector<unsigned char> const body = PackBody(t);
    // These seconds need the wide form: a tag and eight bytes, then a tag and four bytes for the
    // micros, which makes 14.
    ASSERT_EQ(body.size(), 14u);
    EXPECT_EQ(body[0], 8);
}

TEST(Time, PackedSecondsChangeWidthAtTwoToThe32) {
    // Seconds that fit in 32 bits are packed under tag 7 in four bytes, larger ones under tag 8 in
    // eight, with the highest byte first. 4294967295 is the last value of the narrow form.
    struct Case {
        unsigned long long seconds;
        std::vector<unsigned char> body;
    };
    Case const cases[] = {
        {4294967295ull, {7, 0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0, 9}},
        {4294967296ull, {8, 0, 0, 0, 1, 0, 0, 0, 0, 7, 0, 0, 0, 9}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.seconds);
        QZ_TTime const t(c.seconds, 9);
        EXPECT_EQ(PackBody(t), c.body);

        QZ_TMemoryStream memory;
        QZ_TDataStream data(memory);
        t.QZ_Pack(data);
        memory.Seek(0);
        QZ_TTime back(1ull, 1);
        back.QZ_Unpack(data);
        EXPECT_TRUE(back == t);
    }
}

TEST(Time, UnpackRejectsOtherTagsWithoutReading) {
    // Tag 3 is accepted for the fields of an interval but not for the seconds of a time. After the
    // exception both the stream and t are as before, so a caller could go on to read the item as
    // another type.
    unsigned char bytes[] = {3, 0, 0, 0, 1, 7, 0, 0, 0, 0};
    QZ_TMemoryStream memory(bytes, sizeof bytes, sizeof bytes);
    QZ_TDataStream data(memory);
    QZ_TTime t(42ull, 7);
    try {
        t.QZ_Unpack(data);
        FAIL() << "tag 3 accepted";
    } catch (QZ_EWrongPackedType const& e) {
        EXPECT_EQ(static_cast<unsigned char>(e.QZ_Data()), 3);
    }
    ExpectTime(t, 42, 7);
    EXPECT_EQ(data.Peek(), 3);  // nothing consumed
}

TEST(Time, CloneMoveAndIdentity) {
    QZ_TTime t(77ull, 5);
    QZ_IPackable* clone = t.QZ_Clone(nullptr);
    EXPECT_TRUE(t.QZ_IsIdent(*clone));
    delete clone;
    QZ_IPackable* moved = t.QZ_Move(nullptr);
    EXPECT_TRUE(moved->QZ_IsIdent(t));
    ExpectTime(t, 77, 5);  // a move leaves the value
    delete moved;
    // Identity needs the same class as well as equal fields: an interval of (77, 5) holds the same
    // numbers and is still not identical.
    EXPECT_FALSE(t.QZ_IsIdent(QZ_TTime(77ull, 6)));
    EXPECT_FALSE(t.QZ_IsIdent(QZ_TInterval(77, 5)));
    EXPECT_STREQ(t.ClassName(), "QZ_TTime");
}

TEST_F(TimeUTC, FormatAndPrintedForm) {
    QZ_TTime const t(1797533199ull, 0);
    EXPECT_TRUE(t.Format(QZ_TString("%Y-%m-%d %H:%M:%S")) == "2026-12-17 18:46:39");
    EXPECT_TRUE(t.FormatGMT(QZ_TString("%H")) == "18");
    EXPECT_TRUE(QZ_TString(t) == "12/17/26 18:46:39");  // "%x %X" in the C locale
    EXPECT_TRUE(QZ_TTime::sDefaultFormat == "%x %X");
    // A result that does not fit 255 bytes, or an empty one, gives the empty string.
    EXPECT_TRUE(t.Format(QZ_TString(std::string(300, 'x').c_str())).Empty());
    EXPECT_TRUE(t.Format(QZ_TString("")).Empty());
    std::ostringstream out;
    t.PrintOn(out);
    EXPECT_EQ(out.str(), "12/17/26 18:46:39");
}

TEST_F(TimeUTC, TextFormRoundTrip) {
    QZ_TTime const t(1797533199ull, 250);
    std::string const text = WriteText(t);
    // The day comes before the month, and the micros are padded to six digits. Without the zeros,
    // 250 would be read back as .250, which is 250000.
    EXPECT_EQ(text, "QZ_TTime { 17/12/2026 18:46:39.000250 }");
    QZ_TTime back(0ull, 0);
    ReadText(text, back);
    EXPECT_TRUE(back == t);
    EXPECT_FALSE(t.QZ_HRMultiLine());
}

TEST_F(TimeUTC, TextReader) {
    struct Case {
        char const* body;
        unsigned long long seconds;
        unsigned int micros;
    };
    // Digits after the point are a decimal fraction, so .5 means 500000 microseconds. Missing
    // parts of the time count as zero: 7:05 adds 7 * 3600 + 5 * 60 = 25500 seconds to midnight at
    // 1743638400, which gives 1743663900.
    Case const cases[] = {
        {"3/4/2025 }", 1743638400ull, 0},  // midnight, brace read by the body
        {"3/4/2025}", 1743638400ull, 0},
        {"3/4/2025 7:05 }", 1743663900ull, 0},  // 07:05:00
        {"31/2/2025 0:0 }", 1740960000ull, 0},  // normalised to 3 March
        {"3/4/2025 07:05:09.5 }", 1743663909ull, 500000},
        {"3/4/2025 07:05:09.000250 }", 1743663909ull, 250},
        {"  3/4/2025   07:05:09 }", 1743663909ull, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.body);
        QZ_TTime t(1ull, 1);
        ReadText(std::string("QZ_TTime { ") + c.body, t);
        ExpectTime(t, c.seconds, c.micros);
    }

    // Each field is checked against a fixed range, without regard to the length of the month. Day
    // 32 therefore fails here, while 31/2 in the table above is accepted and rolls over.
    char const* const bad[] = {
        "3/13/2025 1:00 }",  // month 13
        "3/0/2025 }",        // month 0
        "32/1/2025 }",       // day 32
        "3-4-2025 }",        // wrong separator
        "3/4/2025 24:00 }",  // hour 24
        "3/4/2025 7:60 }",   // minute 60
        "3/4/2025 7.05 }",   // ':' missing
        "3/4/2025 7:05 x",   // no closing brace
    };
    for (char const* body : bad) {
        SCOPED_TRACE(body);
        QZ_TTime t(1ull, 1);
        EXPECT_THROW(ReadText(std::string("QZ_TTime { ") + body, t), QZ_EHRSyntaxError);
    }
}

TEST_F(TimeUTC, FailedSettersLeaveTheTimeUnchanged) {
    // 1970-01-01 23:59:59 moved to day 0 is 1969-12-31 23:59:59, whose conversion gives -1.
    QZ_TTime t(86399ull, 42);
    EXPECT_THROW(t.SetGMTDay(0), QZ_EIllegalTime);
    ExpectTime(t, 86399, 42);
    EXPECT_THROW(t.SetDay(0), QZ_EIllegalTime);
    ExpectTime(t, 86399, 42);
    // A carry would show in the seconds: 5000000 micros would turn 86399 into 86403 with 1000000
    // left. The setters return the object itself, so the calls chain and the last value stays.
    t.SetMicros(5000000).SetGMTMicros(7);  // stored as given
    ExpectTime(t, 86399, 7);
}

TEST(Time, DefaultIsNowInWholeSeconds) {
    auto const before = static_cast<unsigned long long>(std::time(nullptr));
    QZ_TTime const now;
    auto const after = static_cast<unsigned long long>(std::time(nullptr));
    EXPECT_GE(now.Seconds(), before);
    EXPECT_LE(now.Seconds(), after);
    EXPECT_EQ(now.Micros(), 0u);
    QZ_TTime copy(1ull, 1);
    copy = now;
    EXPECT_TRUE(copy == now);
}

TEST_F(TimeCET, TextFormRoundTripInSummerAndWinter) {
    for (QZ_TTime const& t :
         {QZ_TTime(2025, 7, 15, 12, 0, 1, 999999), QZ_TTime(2025, 1, 15, 23, 59, 59, 0)}) {
        // The text holds local wall-clock time without a zone, so the reader has to find out from
        // the date whether summer time applies. A wrong choice would shift one of the two cases by
        // 3600 seconds.
        std::string const text = WriteText(t);
        QZ_TTime back(0ull, 0);
        ReadText(text, back);
        EXPECT_TRUE(back == t) << text;
    }
    EXPECT_EQ(WriteText(QZ_TTime(2025, 7, 15, 12, 0, 1, 999999)),
              "QZ_TTime { 15/7/2025 12:00:01.999999 }");
}

TEST_F(TimeCET, LocalFieldsFollowDaylightSaving) {
    // 2025-01-15 12:00 and 2025-07-15 12:00 local time.
    QZ_TTime const winter(2025, 1, 15, 12, 0, 0, 0);
    QZ_TTime const summer(2025, 7, 15, 12, 0, 0, 0);
    EXPECT_EQ(winter.Seconds(), 1736938800ull);  // 11:00 UTC
    EXPECT_EQ(summer.Seconds(), 1752573600ull);  // 10:00 UTC
    EXPECT_EQ(winter.GMTHour(), 11);
    EXPECT_EQ(summer.GMTHour(), 10);
    EXPECT_EQ(summer.Hour(), 12);
}

TEST_F(TimeCET, LocalSettersKeepTheWallClockAcrossDaylightSaving) {
    QZ_TTime t(2025, 1, 15, 12, 30, 0, 77);
    // January to July crosses into summer time. Because the clock must still show 12:30, the
    // stored seconds grow by 181 days less one hour.
    t.SetMonth(7);
    EXPECT_EQ(t.Month(), 7);
    EXPECT_EQ(t.Hour(), 12);
    EXPECT_EQ(t.Minute(), 30);
    EXPECT_EQ(t.Micros(), 77u);
    t.SetMonth(0);  // December of the year before
    EXPECT_EQ(t.Month(), 12);
    EXPECT_EQ(t.Year(), 2024);
    EXPECT_EQ(t.Hour(), 12);
    t.SetYear(2026).SetDay(1).SetHour(23).SetMinute(59).SetSecond(58);
    ExpectTime(t, QZ_TTime(2026, 12, 1, 23, 59, 58, 0).Seconds(), 77);
}

TEST_F(TimeCET, GMTSettersChangeExactlyTheGMTField) {
    // 2025-03-30 00:30 UTC: half an hour before the clocks go forward.
    QZ_TTime t(QZ_TTime::GMT, 2025, 3, 30, 0, 30, 0, 5);
    // 03:30 GMT lies after the change at 01:00 GMT, so local time is 05:30. Going through local
    // time to set a GMT field would be wrong on this day, because the local hour from 02:00 to
    // 03:00 does not exist.
    t.SetGMTHour(3);
    EXPECT_EQ(t.GMTHour(), 3);
    EXPECT_EQ(t.GMTMinute(), 30);
    EXPECT_EQ(t.GMTDay(), 30);
    EXPECT_EQ(t.Hour(), 5);                         // CEST
    t.SetGMTMonth(10).SetGMTDay(26).SetGMTHour(0);  // an hour before the clocks go back
    EXPECT_EQ(t.GMTHour(), 0);
    EXPECT_EQ(t.Hour(), 2);
    EXPECT_EQ(t.Micros(), 5u);
    t.SetGMTYear(1999).SetGMTMinute(1).SetGMTSecond(2);
    ExpectTime(t, QZ_TTime(QZ_TTime::GMT, 1999, 10, 26, 0, 1, 2, 0).Seconds(), 5);
}

TEST(TimeZoneOffset, IsTheMachineOffsetReadOnce) {
    // No other test of this program asks for the offset, so the first call happens here.
    ScopedTZ zone("<+0530>-5:30");
    // The offset is in seconds and positive east of Greenwich, the opposite sign of the zone
    // string: 5 * 3600 + 1800 = 19800. A test that called TimeZone earlier in the same process
    // under another zone would make this one fail.
    EXPECT_EQ(QZ_TTime::TimeZone(), 5 * 3600 + 1800);
    ScopedTZ other("UTC0");
    EXPECT_EQ(QZ_TTime::TimeZone(), 5 * 3600 + 1800);
}

// ---------------------------------------------------------------------------------------------
// QZ_TInterval

TEST(Interval, NormalizeTakesOneStep) {
    struct Case {
        long long seconds;
        int micros;
        long long wantSeconds;
        int wantMicros;
    };
    // A step moves one second when the signs differ or the micros exceed 1000000 in size. Just one
    // is taken, so (0, 3500000) ends as (1, 2500000). Zero seconds count as positive, so (0,
    // -500000) becomes (-1, 500000), which a second step would turn back.
    Case const cases[] = {
        {2, -300000, 1, 700000},
        {-2, 300000, -1, -700000},
        {0, -500000, -1, 500000},
        {5, 1000000, 5, 1000000},
        {5, 1000001, 6, 1},
        {0, 3500000, 1, 2500000},
        {-5, -1000000, -5, -1000000},
        {-5, -1000001, -6, -1},
        {0, 0, 0, 0},
        {-1, 0, -1, 0},
        {3, 999999, 3, 999999},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << ", " << c.micros);
        ExpectInterval(QZ_TInterval(c.seconds, c.micros), c.wantSeconds, c.wantMicros);
    }
}

TEST(Interval, AdditionNormalisesSubtractionDoesNot) {
    // Subtraction leaves the raw differences of the fields, so a caller who needs a normalised
    // pair has to call Normalize. Addition does it by itself: 600000 + 600000 is 1200000, stored
    // as (1, 200000).
    QZ_TInterval d(1, 0);
    d -= QZ_TInterval(0, 500000);
    ExpectInterval(d, 1, -500000);
    d.Normalize();
    ExpectInterval(d, 0, 500000);
    ExpectInterval(QZ_TInterval(0, 600000) + QZ_TInterval(0, 600000), 1, 200000);
    ExpectInterval(QZ_TInterval(3, 0) - QZ_TInterval(1, 1), 2, -1);
    QZ_TInterval e(0, 700000);
    e += QZ_TInterval(-2, -100000);
    ExpectInterval(e, -1, -400000);

    EXPECT_TRUE(QZ_TInterval(-1, 0) < QZ_TInterval(0, -5));
    EXPECT_TRUE(QZ_TInterval(2, 5) > QZ_TInterval(2, 4));
    EXPECT_TRUE(QZ_TInterval(2, 5) >= QZ_TInterval(2, 5));
    EXPECT_TRUE(QZ_TInterval(2, 5) <= QZ_TInterval(2, 5));
    EXPECT_FALSE(QZ_TInterval(2, 5) == QZ_TInterval(2, 4));
}

TEST(Interval, Setters) {
    struct Case {
        long long seconds;
        int micros;
        int setMicros;
        long long wantSeconds;
        int wantMicros;
    };
    // SetMicros moves several whole seconds at once, where the constructor takes one step: 2500000
    // on 3 seconds gives (5, 500000). The smallest int splits into -2147 seconds and -483648
    // micros, so 1 second becomes -2146.
    Case const cases[] = {
        {3, 0, 2500000, 5, 500000},
        {0, 0, -1500000, -1, -500000},
        {3, 0, -5, 2, 999995},
        {-3, 0, 5, -2, -999995},
        {0, 0, 2000000, 1, 1000000},
        {0, 0, 1000000, 0, 1000000},
        {1, 0, -2147483647 - 1, -2146, -483648},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.setMicros);
        QZ_TInterval d(c.seconds, c.micros);
        d.SetMicros(c.setMicros);
        ExpectInterval(d, c.wantSeconds, c.wantMicros);
    }
    QZ_TInterval d(0, -500000);  // normalised to (-1, 500000)
    ExpectInterval(d.SetSeconds(2), 2, 500000);
    QZ_TInterval e(1, -5);
    e -= QZ_TInterval(0, 0);
    ExpectInterval(QZ_TInterval(e).SetSeconds(0), 0, 999995);
    // Subtraction can build pairs the constructor would not. (0, -7) is held as (-1, 999993), and
    // taking it from zero gives (1, -999993). SetSeconds replaces the seconds and keeps those
    // micros, sign included.
    QZ_TInterval f(0, 0);
    f -= QZ_TInterval(0, -7);
    ExpectInterval(f.SetSeconds(-3), -3, -999993);
    QZ_TInterval g(0, 0);
    g -= QZ_TInterval(0, 9);
    ExpectInterval(g.SetSeconds(0), 0, -9);
}

TEST(Interval, TextForms) {
    struct Case {
        long long seconds;
        int micros;
        char const* text;
    };
    // The form is minutes, then seconds with six decimals, without hours, so 3600 seconds print as
    // 60 minutes. The sign belongs to the whole value: (0, -5) is held as (-1, 999995) but prints
    // as minus five microseconds.
    Case const cases[] = {
        {90, 250000, "1\":30.250000'"},  {-90, -250000, "-1\":30.250000'"},
        {0, -5, "-0\":00.000005'"},      {0, 0, "0\":00.000000'"},
        {0, -500000, "-0\":00.500000'"},  // held as (-1, 500000)
        {3600, 1, "60\":00.000001'"},
    };
    for (Case const& c : cases) {
        QZ_TInterval const d(c.seconds, c.micros);
        EXPECT_TRUE(QZ_TString(d) == c.text) << QZ_TString(d).c_str() << " vs " << c.text;
        std::ostringstream out;
        d.PrintOn(out);
        EXPECT_EQ(out.str(), c.text);
    }
    ExpectInterval(QZ_TTime(100ull, 999999) - QZ_TTime(101ull, 0), 0, -1);
    EXPECT_TRUE(QZ_TString(QZ_TTime(100ull, 999999) - QZ_TTime(101ull, 0)) == "-0\":00.000001'");
}

TEST(Interval, HumanReadableForm) {
    EXPECT_EQ(WriteText(QZ_TInterval(1, 500000)), "QZ_TInterval { 1.500000 }");
    struct Case {
        char const* text;
        long long seconds;
        int micros;
    };
    // 2.3 has no exact binary form, so cutting off a floating-point value could leave 299999
    // micros; rounding avoids that. The sign covers both parts, so -1.25 gives -1 and -250000.
    Case const cases[] = {
        {"QZ_TInterval { -1.25 }", -1, -250000},
        {"QZ_TInterval { 2.5 }", 2, 500000},
        {"QZ_TInterval { 2.300000 }", 2, 300000},  // read to the nearest microsecond
        {"QZ_TInterval { 0 }", 0, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        QZ_TInterval d(9, 9);
        ReadText(c.text, d);
        ExpectInterval(d, c.seconds, c.micros);
    }
    for (QZ_TInterval const& d :
         {QZ_TInterval(2, 300000), QZ_TInterval(-7, -999999), QZ_TInterval(12345, 678901)}) {
        QZ_TInterval back;
        ReadText(WriteText(d), back);
        EXPECT_TRUE(back == d) << WriteText(d);
    }
}

TEST(Interval, Packing) {
    EXPECT_EQ(PackBody(QZ_TInterval(1, 5)),
              (std::vector<unsigned char>{4, 0, 0, 0, 0, 0, 0, 0, 1, 3, 0, 0, 0, 5}));

    // The seconds may also come in the 32-bit form, where 0xFFFFFFFE is -2; widened without its
    // sign it would be 4294967294. A normalising step would have changed (-2, 7) to (-1, -999993).
    unsigned char narrow[] = {3, 0xFF, 0xFF, 0xFF, 0xFE, 3, 0, 0, 0, 7};
    QZ_TMemoryStream memory(narrow, sizeof narrow, sizeof narrow);
    QZ_TDataStream data(memory);
    QZ_TInterval d;
    d.QZ_Unpack(data);
    ExpectInterval(d, -2, 7);  // sign-extended, stored as read

    unsigned char wrong[] = {8, 0, 0, 0, 0, 0, 0, 0, 1, 3, 0, 0, 0, 0};
    QZ_TMemoryStream memory2(wrong, sizeof wrong, sizeof wrong);
    QZ_TDataStream data2(memory2);
    try {
        d.QZ_Unpack(data2);
        FAIL() << "tag 8 accepted";
    } catch (QZ_EWrongPackedType const& e) {
        EXPECT_EQ(static_cast<unsigned char>(e.QZ_Data()), 8);
    }
    ExpectInterval(d, -2, 7);

    QZ_TInterval const source(-3, -4);
    QZ_IPackable* clone = source.QZ_Clone(nullptr);
    EXPECT_TRUE(source.QZ_IsIdent(*clone));
    EXPECT_FALSE(source.QZ_IsIdent(QZ_TTime(0ull, 0)));
    delete clone;
}

}  // namespace

namespace {

// Damaged text forms of a time and an interval either read or fail with one of the library's
// exceptions.
TEST_F(TimeUTC, DamagedTextFailsCleanly) {
    std::string const texts[] = {
        WriteText(QZ_TTime(1797533199ull, 250)), WriteText(QZ_TInterval(-12, -500000)),
        "QZ_TTime { 1/1/2025 10:00:1e400 }", "QZ_TTime { 1/1/99999999999999999999999 }",
        "QZ_TInterval { 1e400 }"};
    std::uint32_t seed = 99;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    // Round 0 reads the texts undamaged, which covers the numbers too large for a double or an
    // integer. Later rounds overwrite one character, and the fixed seed makes them repeatable.
    for (int round = 0; round < 300; ++round) {
        for (std::string const& text : texts) {
            std::string damaged = text;
            if (round > 0) {
                damaged[next() % damaged.size()] = static_cast<char>(next());
            }
            try {
                if (damaged.find("QZ_TTime") != std::string::npos) {
                    QZ_TTime t(0ull, 0);
                    ReadText(damaged, t);
                } else {
                    QZ_TInterval d;
                    ReadText(damaged, d);
                }
            } catch (QZ_EException const&) {
            }
        }
    }
}

}  // namespace
