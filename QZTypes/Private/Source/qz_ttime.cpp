// Packed bodies (binary packing format):
//   QZ_TTime      class code 72: seconds as unsigned int (tag 7) when below 2^32, else as
//                 unsigned long long (tag 8); then the micros as unsigned int (tag 7).
//   QZ_TInterval  packed under its class name: seconds as long long (tag 4), micros as int
//                 (tag 3). A reader also accepts seconds written as int (tag 3).
// Text bodies (human-readable format):
//   QZ_TTime      local fields "D/M/YYYY HH:MM:SS.UUUUUU"; the reader also takes "D/M/YYYY" alone
//                 (local midnight), and "D/M/YYYY H:MM" without seconds.
//   QZ_TInterval  the duration as a decimal number of seconds.
#include "qz_ttime.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "qz_exceptions.h"
#include "qz_ipacking.h"
#include "qz_tany.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_thumanreadablestream.h"
#include "qz_timezone.h"
#include "qz_tstring.h"

namespace {

constexpr char const* kThisFile = "QZTypes/Private/Source/qz_ttime";

constexpr std::int64_t kMicrosPerSecond = 1000000;
// Set in any negative time_t once it is cast to unsigned: -2 is stored as 2^64 - 2.
constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;
constexpr unsigned char kPackCode = 72;
constexpr unsigned char kTagInt32 = 3;
constexpr unsigned char kTagInt64 = 4;
constexpr unsigned char kTagUInt32 = 7;
constexpr unsigned char kTagUInt64 = 8;

enum class Zone { Local, GMT };
// Which failures of a breakdown carry the seconds as data.
enum class Data { None, Seconds };

}  // namespace

QZ_IMPLEMENT_CLASS_HOOK(QZ_TTime, QZ_TObject, QZ_IPackable, QZ_IPrintable, QZ_IHumanReadable)
QZ_IMPLEMENT_CLASS(QZ_TInterval, QZ_TObject, QZ_IPackable, QZ_IPrintable, QZ_IHumanReadable)

QZ_TString const QZ_TTime::sDefaultFormat = QZ_TString::Prepared(QZ_TString("%x %X"));

namespace {

// Times whose seconds have the top bit set are held and packed but never converted.
std::time_t ConvertToTime_t(std::uint64_t seconds) {
    // The getters, setters and formatting calls come through here first, so on a top-bit time they
    // throw instead of treating it as a date before 1970. The throw carries the seconds whatever
    // Data the caller asked for.
    if ((seconds & kTopBit) != 0) {
        QZ_THROW_DATA(QZ_EIllegalTime, "overflow", static_cast<unsigned long long>(seconds));
    }
    return static_cast<std::time_t>(seconds);
}

// Data decides only what a failing gmtime_r or localtime_r throws with. That can still happen
// below the top bit, when the year does not fit the int in std::tm.
std::tm Breakdown(std::uint64_t seconds, Zone zone, Data data) {
    std::time_t const t = ConvertToTime_t(seconds);
    std::tm fields{};
    // The _r forms fill the local record. The plain forms return a buffer shared by the whole
    // process, which another thread could overwrite before the fields are read.
    bool const ok =
        zone == Zone::GMT ? gmtime_r(&t, &fields) != nullptr : localtime_r(&t, &fields) != nullptr;
    if (!ok) {
        if (data == Data::Seconds) {
            QZ_THROW_DATA(QZ_EIllegalTime, "", static_cast<unsigned long long>(seconds));
        }
        QZ_THROW(QZ_EIllegalTime);
    }
    return fields;
}

// mktime for a record whose wall-clock fields must be kept. The daylight-saving flag of the
// original breakdown is tried first, so an hour that occurs twice keeps its occurrence; when the
// changed date lies on the other side of a daylight-saving change, the conversion is repeated
// with that side's flag instead of shifting the clock by the difference.
std::time_t LocalFieldsToTime(std::tm fields) {
    // mktime rewrites the record it is given, normalizing the fields and the flag, so it works on
    // a copy and fields keeps the wall clock wanted for a second try.
    std::tm first = fields;
    std::time_t const t = mktime(&first);
    if (t == static_cast<std::time_t>(-1)) {
        return t;
    }
    std::tm check{};
    // Example: 12:00 on 15 January with flag 0 is moved to July in a zone with summer time. The
    // first mktime takes 12:00 as standard time, which reads back as 13:00 with flag 1. The second
    // try with flag 1 gives 12:00 in July. Equal flags, or a negative (unknown) one, keep the
    // first result.
    if (localtime_r(&t, &check) == nullptr || check.tm_isdst == fields.tm_isdst ||
        check.tm_isdst < 0 || fields.tm_isdst < 0) {
        return t;
    }
    std::tm second = fields;
    second.tm_isdst = check.tm_isdst;
    std::time_t const again = mktime(&second);
    // If the repeat fails, the first conversion still stands, so -1 is returned only when the
    // first mktime fails.
    return again == static_cast<std::time_t>(-1) ? t : again;
}

// Unlike Breakdown, a failed conversion here yields an empty string and no exception. Only a time
// with the top bit set throws, from ConvertToTime_t.
QZ_TString FormatBreakdown(std::uint64_t seconds, Zone zone, char const* format) {
    std::time_t const t = ConvertToTime_t(seconds);
    std::tm fields{};
    bool const ok =
        zone == Zone::GMT ? gmtime_r(&t, &fields) != nullptr : localtime_r(&t, &fields) != nullptr;
    char buffer[256];
    // strftime returns 0 both when the text does not fit the 256 bytes with its terminator and
    // when the format expands to nothing. The buffer contents are not usable after the first case,
    // so both give the empty string.
    if (!ok || std::strftime(buffer, sizeof buffer, format, &fields) == 0) {
        return QZ_TString(QZ_TString::sEmpty);
    }
    return QZ_TString(buffer, 0xFFFFFFFFu);
}

// One carry step of a time's micros after adding a signed amount to them.
void CarryTime(std::uint64_t& seconds, std::int64_t micros, std::uint32_t& out) {
    // Exactly one second is moved at most, so the caller's sum should lie less than a second
    // outside the range. A sum of -300000 borrows one second and becomes 700000; 1200000 carries
    // one and becomes 200000; exactly 1000000 stays as it is.
    if (micros < 0) {
        seconds -= 1;
        micros += kMicrosPerSecond;
    } else if (micros > kMicrosPerSecond) {
        seconds += 1;
        micros -= kMicrosPerSecond;
    }
    out = static_cast<std::uint32_t>(micros);
}

// Skips leading white space and consumes the digits after it. With no digit there the result is 0,
// so the caller's range check decides whether a missing number passes: the month check refuses 0,
// the hour and minute checks accept it.
std::uint64_t DigitRun(QZ_THumanReadableStream& stream) {
    static QZ_TString const sDigits = QZ_TString::Prepared(QZ_TString("0123456789"));
    stream.ReadSpan(QZ_THumanReadableStream::sWhiteSpace);
    QZ_TString const run = stream.ReadNCSpan(sDigits);
    char const* text = run.c_str();
    if (text == nullptr || *text == '\0') {
        return 0;
    }
    // strtoull reports overflow only through errno and does not reset it on success, so an ERANGE
    // left by an earlier call would otherwise count against this number.
    errno = 0;
    unsigned long long const v = std::strtoull(text, nullptr, 10);
    // A run too long for the number is as wrong as any other out-of-range field.
    if (errno == ERANGE) {
        errno = 0;
        stream.SyntaxError();
    }
    return v;
}

// Consumes one character whether or not it matches, so this cannot be used to test for an optional
// separator; ReadFrom uses Read and Unread for that.
void Expect(QZ_THumanReadableStream& stream, unsigned char expected) {
    if (stream.Read() != expected) {
        stream.SyntaxError();
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// QZ_TTime: construction

QZ_TTime::QZ_TTime() : mSeconds(static_cast<std::uint64_t>(std::time(nullptr))), mMicros(0) {}

// mktime reads the record as local time and also normalizes the caller's record in place. It
// reports failure as -1, so the one real instant with that value, a second before the 1970 epoch,
// is refused too.
QZ_TTime::QZ_TTime(std::tm* t) : mSeconds(0), mMicros(0) {
    std::time_t const s = mktime(t);
    if (s == static_cast<std::time_t>(-1)) {
        QZ_THROW(QZ_EIllegalTime);
    }
    mSeconds = static_cast<std::uint64_t>(s);
}

// Only -1, the failure value of time() and mktime, is refused. Other negative values are accepted
// and end up with the top bit set: they can be compared and packed, but asking for a calendar
// field throws.
QZ_TTime::QZ_TTime(std::time_t const& t) : mSeconds(static_cast<std::uint64_t>(t)), mMicros(0) {
    if (t == static_cast<std::time_t>(-1)) {
        QZ_THROW(QZ_EIllegalTime);
    }
}

// Fields outside the calendar are not refused but rolled over by timegm or mktime: 31 April
// becomes 1 May, and month 0 becomes December of the year before. The micros are stored as given,
// without a carry into the seconds.
QZ_TTime::QZ_TTime(Time_TType type, short year, unsigned char month, unsigned char day,
                   unsigned char hour, unsigned char minute, unsigned char second,
                   unsigned int micros)
    : mSeconds(0), mMicros(micros) {
    std::tm fields{};
    fields.tm_sec = second;
    fields.tm_min = minute;
    fields.tm_hour = hour;
    fields.tm_mday = day;
    fields.tm_mon = month - 1;
    fields.tm_year = year - 1900;
    std::time_t s;
    if (type == GMT) {
        s = timegm(&fields);
    } else {
        // A negative flag makes mktime work out itself whether daylight saving applies on that
        // date. The zero left by the initialization would mean standard time and move summer dates
        // by the difference.
        fields.tm_isdst = -1;
        s = mktime(&fields);
    }
    if (s == static_cast<std::time_t>(-1)) {
        QZ_THROW(QZ_EIllegalTime);
    }
    mSeconds = static_cast<std::uint64_t>(s);
}

QZ_TTime::QZ_TTime(short year, unsigned char month, unsigned char day, unsigned char hour,
                   unsigned char minute, unsigned char second, unsigned int micros)
    : QZ_TTime(Local, year, month, day, hour, minute, second, micros) {}

// Whole seconds in the micros are carried over, leaving 1 to 1000000 when a carry happens. For
// 2500000 the excess is 1499999, so 1 + 1 = 2 seconds are added and 499999 + 1 = 500000 micros
// remain. For 2000000 one second is added and 1000000 remains.
QZ_TTime::QZ_TTime(unsigned long long seconds, unsigned int micros)
    : mSeconds(seconds), mMicros(micros) {
    if (micros > kMicrosPerSecond) {
        std::uint32_t const excess = micros - 1000001u;
        mSeconds += excess / 1000000u + 1;
        mMicros = excess % 1000000u + 1;
    }
}

QZ_TTime::QZ_TTime(QZ_TTime const& other) = default;

QZ_TTime& QZ_TTime::operator=(QZ_TTime const& other) {
    mSeconds = other.mSeconds;
    mMicros = other.mMicros;
    return *this;
}

QZ_TTime& QZ_TTime::operator=(QZ_TTime&& other) {
    mSeconds = other.mSeconds;
    mMicros = other.mMicros;
    return *this;
}

// ---------------------------------------------------------------------------------------------
// QZ_TTime: arithmetic and comparison

QZ_TInterval QZ_TTime::operator-(QZ_TTime const& other) const {
    // The unsigned differences wrap and the casts turn them into signed ones, so an earlier time
    // minus a later one is negative. The interval's constructor then adjusts the parts: 12 s
    // 200000 us minus 10 s 700000 us starts as 2 s and -500000 us and becomes 1 s 500000 us.
    return QZ_TInterval(static_cast<long long>(mSeconds - other.mSeconds),
                        static_cast<int>(mMicros - other.mMicros));
}

QZ_TTime& QZ_TTime::operator+=(QZ_TInterval const& d) {
    // Negative seconds are added as their unsigned wrap, which subtracts them. Example: 100 s
    // 200000 us plus an interval of -1 s -500000 us gives 99 s and -300000 us, and CarryTime makes
    // that 98 s 700000 us.
    mSeconds += static_cast<std::uint64_t>(d.Seconds());
    CarryTime(mSeconds, std::int64_t{static_cast<std::int32_t>(mMicros)} + d.Micros(), mMicros);
    return *this;
}

QZ_TTime& QZ_TTime::operator-=(QZ_TInterval const& d) {
    // Mirror of operator+=: 100 s 200000 us minus 1 s 500000 us passes through 99 s and -300000 us
    // to 98 s 700000 us. Nothing stops at zero; subtracting more than the time holds wraps into
    // the top-bit range.
    mSeconds -= static_cast<std::uint64_t>(d.Seconds());
    CarryTime(mSeconds, std::int64_t{static_cast<std::int32_t>(mMicros)} - d.Micros(), mMicros);
    return *this;
}

QZ_TTime QZ_TTime::operator+(QZ_TInterval const& d) const {
    QZ_TTime result(*this);
    result += d;
    return result;
}

QZ_TTime QZ_TTime::operator-(QZ_TInterval const& d) const {
    QZ_TTime result(*this);
    result -= d;
    return result;
}

bool QZ_TTime::operator==(QZ_TTime const& other) const {
    // Compares the stored parts, not the instant they add up to, so 5 s with 1000000 us differs
    // from 6 s with 0 us.
    return mSeconds == other.mSeconds && mMicros == other.mMicros;
}

bool QZ_TTime::operator<(QZ_TTime const& other) const {
    // The seconds compare as unsigned numbers, so a time with the top bit set sorts after every
    // time without it. The other three ordering operators are derived from this one and must stay
    // consistent with it.
    return mSeconds != other.mSeconds ? mSeconds < other.mSeconds : mMicros < other.mMicros;
}

bool QZ_TTime::operator>(QZ_TTime const& other) const {
    return other < *this;
}

bool QZ_TTime::operator<=(QZ_TTime const& other) const {
    return !(other < *this);
}

bool QZ_TTime::operator>=(QZ_TTime const& other) const {
    return !(*this < other);
}

// True when the two times lie less than a second apart, in either order. It is not transitive:
// 10.0 matches 10.6 and 10.6 matches 11.2, but 10.0 does not match 11.2, so it cannot serve as an
// equality for sorting or lookup.
bool QZ_TTime::operator^(QZ_TTime const& other) const {
    // This shortcut is needed, not just quicker: 10 s 200000 us minus 10 s 700000 us normalizes to
    // -1 s and 500000 us, whose seconds are not 0, so the test at the end would say false.
    if (mSeconds == other.mSeconds) {
        return true;
    }
    // The larger minus the smaller, because the unsigned difference the other way round would wrap
    // to a huge number.
    std::uint64_t const apart =
        mSeconds > other.mSeconds ? mSeconds - other.mSeconds : other.mSeconds - mSeconds;
    if (apart > 1) {
        return false;
    }
    // Seconds differ by one, so the micros decide. 11 s 200000 us against 10 s 700000 us leaves 0
    // s 500000 us and matches; 11 s 700000 us against 10 s 200000 us leaves 1 s 500000 us and does
    // not.
    return operator-(other).Seconds() == 0;
}

// ---------------------------------------------------------------------------------------------
// QZ_TTime: text

QZ_TTime::operator QZ_TString() const {
    // The same format text as sDefaultFormat. %x and %X follow the C locale set for the process,
    // so this text is for display and is not what WriteTo stores.
    return FormatBreakdown(mSeconds, Zone::Local, "%x %X");
}

QZ_TString QZ_TTime::Format(QZ_TString const& format) const {
    return FormatBreakdown(mSeconds, Zone::Local, format.c_str());
}

QZ_TString QZ_TTime::FormatGMT(QZ_TString const& format) const {
    return FormatBreakdown(mSeconds, Zone::GMT, format.c_str());
}

// ---------------------------------------------------------------------------------------------
// QZ_TTime: calendar fields

unsigned char QZ_TTime::Day() const {
    // Each calendar getter does its own breakdown from the seconds, so nothing cached can go stale
    // after a setter, but reading several fields converts the time once per call.
    return static_cast<unsigned char>(Breakdown(mSeconds, Zone::Local, Data::Seconds).tm_mday);
}
unsigned char QZ_TTime::Month() const {
    // std::tm counts months from 0, the class from 1; the setters take the 1 off again.
    return static_cast<unsigned char>(Breakdown(mSeconds, Zone::Local, Data::Seconds).tm_mon + 1);
}
short QZ_TTime::Year() const {
    return static_cast<short>(Breakdown(mSeconds, Zone::Local, Data::Seconds).tm_year + 1900);
}
unsigned char QZ_TTime::Hour() const {
    return static_cast<unsigned char>(Breakdown(mSeconds, Zone::Local, Data::Seconds).tm_hour);
}
unsigned char QZ_TTime::Minute() const {
    return static_cast<unsigned char>(Breakdown(mSeconds, Zone::Local, Data::Seconds).tm_min);
}
unsigned char QZ_TTime::Second() const {
    return static_cast<unsigned char>(Breakdown(mSeconds, Zone::Local, Data::None).tm_sec);
}
unsigned int QZ_TTime::Micros() const {
    return mMicros;
}
unsigned char QZ_TTime::Weekday() const {
    // tm_wday counts from Sunday as 0, so the result runs from 1 for Sunday to 7 for Saturday.
    return static_cast<unsigned char>(Breakdown(mSeconds, Zone::Local, Data::Seconds).tm_wday + 1);
}

unsigned char QZ_TTime::GMTDay() const {
    return static_cast<unsigned char>(Breakdown(mSeconds, Zone::GMT, Data::Seconds).tm_mday);
}
unsigned char QZ_TTime::GMTMonth() const {
    return static_cast<unsigned char>(Breakdown(mSeconds, Zone::GMT, Data::Seconds).tm_mon + 1);
}
short QZ_TTime::GMTYear() const {
    return static_cast<short>(Breakdown(mSeconds, Zone::GMT, Data::Seconds).tm_year + 1900);
}
unsigned char QZ_TTime::GMTHour() const {
    return static_cast<unsigned char>(Breakdown(mSeconds, Zone::GMT, Data::Seconds).tm_hour);
}
unsigned char QZ_TTime::GMTMinute() const {
    return static_cast<unsigned char>(Breakdown(mSeconds, Zone::GMT, Data::Seconds).tm_min);
}
unsigned char QZ_TTime::GMTSecond() const {
    return static_cast<unsigned char>(Breakdown(mSeconds, Zone::GMT, Data::Seconds).tm_sec);
}
unsigned int QZ_TTime::GMTMicros() const {
    return mMicros;
}
unsigned char QZ_TTime::GMTWeekday() const {
    return static_cast<unsigned char>(Breakdown(mSeconds, Zone::GMT, Data::Seconds).tm_wday + 1);
}

namespace {

// The local setters: one field of the local breakdown replaced, converted back; the micros stay
// and a failure leaves the time unchanged.
template <class Change>
std::uint64_t SetLocalField(std::uint64_t seconds, Data data, Change change) {
    // The breakdown supplies the fields that are not being changed, and mktime rolls over a
    // combination that does not exist. From 31 January, SetMonth(2) gives 3 March, or 2 March in a
    // leap year. The order of setter calls therefore matters when several fields change.
    std::tm fields = Breakdown(seconds, Zone::Local, data);
    change(fields);
    std::time_t const t = LocalFieldsToTime(fields);
    if (t == static_cast<std::time_t>(-1)) {
        QZ_THROW(QZ_EIllegalTime);
    }
    return static_cast<std::uint64_t>(t);
}

// The GMT setters convert back with timegm, so no time-zone arithmetic (which goes wrong
// across daylight-saving changes) is involved.
template <class Change>
std::uint64_t SetGMTField(std::uint64_t seconds, Change change) {
    std::tm fields = Breakdown(seconds, Zone::GMT, Data::Seconds);
    change(fields);
    // Rolls over like the local setters: 29 February 2024 with the year set to 2023 becomes 1
    // March 2023.
    std::time_t const t = timegm(&fields);
    if (t == static_cast<std::time_t>(-1)) {
        QZ_THROW(QZ_EIllegalTime);
    }
    return static_cast<std::uint64_t>(t);
}

}  // namespace

QZ_TTime& QZ_TTime::SetDay(unsigned char day) {
    // The new seconds are assigned only after the helper returns, so an exception inside it leaves
    // the object as it was.
    mSeconds = SetLocalField(mSeconds, Data::None, [day](std::tm& f) { f.tm_mday = day; });
    return *this;
}
QZ_TTime& QZ_TTime::SetMonth(unsigned char month) {
    mSeconds =
        SetLocalField(mSeconds, Data::Seconds, [month](std::tm& f) { f.tm_mon = month - 1; });
    return *this;
}
QZ_TTime& QZ_TTime::SetYear(short year) {
    mSeconds = SetLocalField(mSeconds, Data::None, [year](std::tm& f) { f.tm_year = year - 1900; });
    return *this;
}
QZ_TTime& QZ_TTime::SetHour(unsigned char hour) {
    mSeconds = SetLocalField(mSeconds, Data::Seconds, [hour](std::tm& f) { f.tm_hour = hour; });
    return *this;
}
QZ_TTime& QZ_TTime::SetMinute(unsigned char minute) {
    mSeconds = SetLocalField(mSeconds, Data::None, [minute](std::tm& f) { f.tm_min = minute; });
    return *this;
}
QZ_TTime& QZ_TTime::SetSecond(unsigned char second) {
    mSeconds = SetLocalField(mSeconds, Data::Seconds, [second](std::tm& f) { f.tm_sec = second; });
    return *this;
}
QZ_TTime& QZ_TTime::SetMicros(unsigned int micros) {
    // Stored as given, with no carry into the seconds, unlike the constructor taking seconds and
    // micros and unlike QZ_TInterval::SetMicros.
    mMicros = micros;
    return *this;
}

QZ_TTime& QZ_TTime::SetGMTDay(unsigned char day) {
    mSeconds = SetGMTField(mSeconds, [day](std::tm& f) { f.tm_mday = day; });
    return *this;
}
QZ_TTime& QZ_TTime::SetGMTMonth(unsigned char month) {
    mSeconds = SetGMTField(mSeconds, [month](std::tm& f) { f.tm_mon = month - 1; });
    return *this;
}
QZ_TTime& QZ_TTime::SetGMTYear(short year) {
    mSeconds = SetGMTField(mSeconds, [year](std::tm& f) { f.tm_year = year - 1900; });
    return *this;
}
QZ_TTime& QZ_TTime::SetGMTHour(unsigned char hour) {
    mSeconds = SetGMTField(mSeconds, [hour](std::tm& f) { f.tm_hour = hour; });
    return *this;
}
QZ_TTime& QZ_TTime::SetGMTMinute(unsigned char minute) {
    mSeconds = SetGMTField(mSeconds, [minute](std::tm& f) { f.tm_min = minute; });
    return *this;
}
QZ_TTime& QZ_TTime::SetGMTSecond(unsigned char second) {
    mSeconds = SetGMTField(mSeconds, [second](std::tm& f) { f.tm_sec = second; });
    return *this;
}
QZ_TTime& QZ_TTime::SetGMTMicros(unsigned int micros) {
    // The same field as SetMicros writes: the fraction of a second does not depend on the zone.
    mMicros = micros;
    return *this;
}

int QZ_TTime::TimeZone() {
    return static_cast<int>(qz_platform::MachineGMTOffset());
}

bool QZ_TTime::QZ_Initialize() {
    // Ties the class code to this class. QZ_TInterval needs no such call, since it is packed under
    // its class name.
    QZ_TDataStream::RegisterSpecificType(kPackCode, QZ_TTime::QZ_ClassObject());
    return true;
}

// ---------------------------------------------------------------------------------------------
// QZ_TTime: packing, printing, text form

void QZ_TTime::QZ_Pack(QZ_IPacking& sink) const {
    // The casts select the stream operator and with it the tag that QZ_Unpack tests. 4294967295 is
    // the last value in the short form, 4294967296 the first in the long one. Changing either type
    // changes the stored format.
    if (mSeconds < (std::uint64_t{1} << 32)) {
        sink << static_cast<unsigned int>(mSeconds);
    } else {
        sink << static_cast<unsigned long long>(mSeconds);
    }
    sink << static_cast<unsigned int>(mMicros);
}

void QZ_TTime::QZ_Unpack(QZ_IUnpacking& source) {
    // Peek leaves the tag in place, because the extraction below reads the value together with its
    // tag.
    unsigned char const tag = source.Peek();
    unsigned int micros = 0;
    if (tag == kTagUInt64) {
        unsigned long long seconds = 0;
        // Both values go into locals first, so if reading the micros throws, the time has not been
        // half replaced.
        source >> seconds >> micros;
        mSeconds = seconds;
    } else if (tag == kTagUInt32) {
        unsigned int seconds = 0;
        source >> seconds >> micros;
        mSeconds = seconds;
    } else {
        QZ_THROW_DATA(QZ_EWrongPackedType, "", tag);
    }
    mMicros = micros;
}

QZ_IPackable* QZ_TTime::QZ_Clone(void*) const {
    return new QZ_TTime(*this);
}

QZ_IPackable* QZ_TTime::QZ_Move(void*) {
    // There is nothing to hand over in two numbers, so a move is a copy and this object keeps its
    // value.
    return new QZ_TTime(*this);
}

bool QZ_TTime::QZ_IsIdent(QZ_IPackable const& other) const {
    QZ_TTime const* time = QZ_CastTo<QZ_TTime>(&other);
    // The cast gives null for an object of another class, which then counts as not identical.
    return time != nullptr && *time == *this;
}

std::ostream& QZ_TTime::PrintOn(std::ostream& out) const {
    return QZ_TString(*this).PrintOn(out);
}

void QZ_TTime::WriteTo(QZ_THumanReadableStream& stream) const {
    char body[96];
    // The six-digit padding makes the micros a true decimal fraction: 40 us is written as .000040,
    // which ReadFrom parses as part of the seconds number; without it .40 would come back as
    // 400000 us. No zone is written, so the text means the same instant only to a reader in the
    // same local zone.
    std::snprintf(body, sizeof body, "%d/%d/%d %02d:%02d:%02d.%06u", Day(), Month(), Year(), Hour(),
                  Minute(), Second(), Micros());
    stream.WriteTokens(body);
}

// Returns true when it has consumed the closing brace itself, which happens only in the form with
// a date alone, and false when the brace is still in the stream.
bool QZ_TTime::ReadFrom(QZ_THumanReadableStream& stream) {
    std::uint64_t const day = DigitRun(stream);
    // Only an upper limit that holds for any month. A day the month does not have, such as 31/4,
    // passes and is rolled over to 1 May by the constructor.
    if (day >= 32) {
        stream.SyntaxError();
    }
    Expect(stream, '/');
    std::uint64_t const month = DigitRun(stream);
    if (month < 1 || month > 12) {
        stream.SyntaxError();
    }
    Expect(stream, '/');
    auto const year = static_cast<short>(DigitRun(stream));
    stream.ReadSpan(QZ_THumanReadableStream::sWhiteSpace);
    // One character of lookahead tells the two forms apart: a brace ends the body after the date,
    // anything else is put back as the start of the hour.
    unsigned char const next = stream.Read();
    if (next == '}') {
        *this = QZ_TTime(year, static_cast<unsigned char>(month), static_cast<unsigned char>(day),
                         0, 0, 0, 0);
        return true;
    }
    stream.Unread(next);
    std::uint64_t const hour = DigitRun(stream);
    if (hour >= 24) {
        stream.SyntaxError();
    }
    Expect(stream, ':');
    std::uint64_t const minute = DigitRun(stream);
    if (minute >= 60) {
        stream.SyntaxError();
    }
    double x = 0;
    // Without a second colon the character belongs to whatever follows, so it is put back and the
    // seconds stay 0.
    unsigned char const colon = stream.Read();
    if (colon == ':') {
        stream >> x;
    } else {
        stream.Unread(colon);
    }
    // The seconds field becomes one byte; a value that cannot even be converted to an integer
    // is no time at all.
    if (!std::isfinite(x) || std::fabs(x) >= 2147483648.0) {
        stream.SyntaxError();
    }
    auto const second = static_cast<unsigned char>(static_cast<long long>(std::floor(x)));
    double const fraction = x - std::trunc(x);
    // Rounds to the nearest microsecond. 7.3 is held as slightly less than 7.3, so its fraction
    // gives 299999.9999..., which truncation would turn into 299999 instead of 300000.
    auto const micros = static_cast<unsigned int>(std::floor(fraction * 1000000.0 + 0.5));
    *this = QZ_TTime(year, static_cast<unsigned char>(month), static_cast<unsigned char>(day),
                     static_cast<unsigned char>(hour), static_cast<unsigned char>(minute), second,
                     micros);
    return false;
}

bool QZ_TTime::QZ_HRMultiLine() const {
    return false;
}

// ---------------------------------------------------------------------------------------------
// QZ_TInterval

namespace {

// Wrapping arithmetic: hostile packed values must not make signed overflow undefined.
std::int64_t Wrap64(std::int64_t a, std::int64_t b) {
    // Unsigned addition is defined to wrap, so the largest value plus 1 becomes the most negative
    // one.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

}  // namespace

QZ_TInterval::QZ_TInterval() : mSeconds(0), mMicros(0) {}

QZ_TInterval::QZ_TInterval(long long seconds, int micros) : mSeconds(seconds), mMicros(micros) {
    Normalize();
}

// The interval from b to a, positive when a is later. Both differences are taken unsigned and
// reinterpreted as signed, as in QZ_TTime's operator-.
QZ_TInterval::QZ_TInterval(QZ_TTime const& a, QZ_TTime const& b)
    : mSeconds(static_cast<std::int64_t>(a.Seconds() - b.Seconds())),
      mMicros(static_cast<std::int32_t>(a.Micros() - b.Micros())) {
    Normalize();
}

QZ_TInterval::QZ_TInterval(QZ_TInterval const& other) = default;

// Moves one second between the parts, keeping the total, to give the micros the sign of the
// seconds: 3 s -250000 us becomes 2 s 750000 us, and -3 s 250000 us becomes -2 s -750000 us. Zero
// seconds count as positive, so 0 s -500000 us becomes -1 s 500000 us. Only one step is made;
// larger micros keep the rest.
void QZ_TInterval::Normalize() {
    if (mSeconds >= 0) {
        if (mMicros > kMicrosPerSecond) {
            // Only the steps away from zero can leave the 64-bit range and need Wrap64. The steps
            // towards zero below use plain arithmetic.
            mSeconds = Wrap64(mSeconds, 1);
            mMicros -= kMicrosPerSecond;
        } else if (mMicros < 0) {
            mSeconds -= 1;
            mMicros += kMicrosPerSecond;
        }
    } else {
        if (mMicros > 0) {
            mSeconds += 1;
            mMicros -= kMicrosPerSecond;
        } else if (mMicros < -kMicrosPerSecond) {
            mSeconds = Wrap64(mSeconds, -1);
            mMicros += kMicrosPerSecond;
        }
    }
}

QZ_TInterval& QZ_TInterval::operator=(QZ_TInterval const& other) {
    mSeconds = other.mSeconds;
    mMicros = other.mMicros;
    return *this;
}

QZ_TInterval& QZ_TInterval::operator=(QZ_TInterval&& other) {
    mSeconds = other.mSeconds;
    mMicros = other.mMicros;
    return *this;
}

QZ_TInterval& QZ_TInterval::operator+=(QZ_TInterval const& d) {
    mSeconds = Wrap64(mSeconds, d.mSeconds);
    // Added in 64 bits, since two int values can exceed an int, and then cut back to 32.
    mMicros = static_cast<std::int32_t>(std::int64_t{mMicros} + d.mMicros);
    Normalize();
    return *this;
}

QZ_TInterval& QZ_TInterval::operator-=(QZ_TInterval const& d) {
    // Subtracts by adding the negated value. The negation is done unsigned because the most
    // negative seconds have no signed opposite.
    mSeconds =
        Wrap64(mSeconds, static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(d.mSeconds)));
    mMicros = static_cast<std::int32_t>(std::int64_t{mMicros} - d.mMicros);
    return *this;
}

QZ_TInterval QZ_TInterval::operator+(QZ_TInterval const& d) const {
    QZ_TInterval result(*this);
    result += d;
    return result;
}

QZ_TInterval QZ_TInterval::operator-(QZ_TInterval const& d) const {
    QZ_TInterval result(*this);
    result -= d;
    return result;
}

QZ_TTime QZ_TInterval::operator+(QZ_TTime const& t) const {
    // As in QZ_TTime's operator+=, negative seconds wrap and so subtract. 1 s 400000 us plus the
    // time 10 s 800000 us gives 11 s 1200000 us, carried to 12 s 200000 us.
    std::uint64_t seconds = t.Seconds() + static_cast<std::uint64_t>(mSeconds);
    std::int64_t micros = std::int64_t{static_cast<std::int32_t>(t.Micros())} + mMicros;
    if (micros > kMicrosPerSecond) {
        micros -= kMicrosPerSecond;
        seconds += 1;
    }
    if (micros < 0) {
        micros += kMicrosPerSecond;
        seconds -= 1;
    }
    return QZ_TTime(static_cast<unsigned long long>(seconds), static_cast<unsigned int>(micros));
}

bool QZ_TInterval::operator==(QZ_TInterval const& other) const {
    return mSeconds == other.mSeconds && mMicros == other.mMicros;
}

bool QZ_TInterval::operator<(QZ_TInterval const& other) const {
    // The micros are signed and compare that way, so -2 s -500000 us sorts before -2 s -100000 us.
    return mSeconds != other.mSeconds ? mSeconds < other.mSeconds : mMicros < other.mMicros;
}

bool QZ_TInterval::operator>(QZ_TInterval const& other) const {
    return other < *this;
}

bool QZ_TInterval::operator<=(QZ_TInterval const& other) const {
    return !(other < *this);
}

bool QZ_TInterval::operator>=(QZ_TInterval const& other) const {
    return !(*this < other);
}

// Minutes, then seconds and micros, with no hours field: 3725 s 40 us gives 62":05.000040'.
QZ_TInterval::operator QZ_TString() const {
    // The text is built from the total duration, so that a value whose parts have opposite
    // signs (which one carry step can leave, e.g. -1 s + 500000 us) still prints as the
    // duration it is rather than with a negative microsecond field.
    bool const negative = mSeconds < 0 || (mSeconds == 0 && mMicros < 0);
    // |seconds| and |micros| in unsigned arithmetic: the most negative seconds have no
    // positive counterpart.
    std::uint64_t const absSeconds = mSeconds < 0 ? 0 - static_cast<std::uint64_t>(mSeconds)
                                                  : static_cast<std::uint64_t>(mSeconds);
    // Widened before the sign change, since the most negative int cannot be negated as an int.
    std::int64_t const signedMicros = negative ? -std::int64_t{mMicros} : std::int64_t{mMicros};
    std::uint64_t wholeSeconds = absSeconds;
    std::int64_t micros = signedMicros;
    // Parts of opposite sign borrow here: for -1 s 500000 us the magnitudes are 1 and -500000,
    // which become 0 and 500000, printed with the minus sign as half a second.
    if (micros < 0) {
        wholeSeconds -= 1;
        micros += kMicrosPerSecond;
    }
    // The micros may hold a full second, which must not print as a seven-digit fraction: 5 s
    // 1000000 us prints as 6 seconds.
    wholeSeconds += static_cast<std::uint64_t>(micros / kMicrosPerSecond);
    micros %= kMicrosPerSecond;
    char buffer[30];
    int const n =
        std::snprintf(buffer, sizeof buffer, negative ? "-%llu\":%02u.%06u'" : "%llu\":%02u.%06u'",
                      static_cast<unsigned long long>(wholeSeconds / 60),
                      static_cast<unsigned>(wholeSeconds % 60), static_cast<unsigned>(micros));
    if (n < 0) {
        QZ_THROW(QZ_EStringFormatException);
    }
    return QZ_TString(buffer, 0xFFFFFFFFu);
}

long long QZ_TInterval::Seconds() const {
    return mSeconds;
}

int QZ_TInterval::Micros() const {
    return mMicros;
}

QZ_TInterval& QZ_TInterval::SetSeconds(long long seconds) {
    // The seconds are kept exactly as passed and the micros shift by one second if their sign
    // disagrees. With -250000 us stored, SetSeconds(5) gives 5 s 750000 us. Passing 0 leaves the
    // micros alone, as zero fits either sign.
    mSeconds = seconds;
    if (seconds > 0 && mMicros < 0) {
        mMicros += kMicrosPerSecond;
    } else if (seconds < 0 && mMicros > 0) {
        mMicros -= kMicrosPerSecond;
    }
    return *this;
}

QZ_TInterval& QZ_TInterval::SetMicros(int micros) {
    // Works on 64-bit locals, so that negating the smallest int is defined and the object is
    // written once at the end.
    std::int64_t m = micros;
    std::int64_t s = mSeconds;
    if (m > kMicrosPerSecond) {
        // Whole seconds beyond the first are added to the existing seconds, not replaced: n is the
        // excess over one second, rounded up. 2500000 gives n = 2 and leaves 500000; 2000000 gives
        // n = 1 and leaves 1000000.
        std::int64_t const n = (m - kMicrosPerSecond + kMicrosPerSecond - 1) / kMicrosPerSecond;
        s = Wrap64(s, n);
        m -= n * kMicrosPerSecond;
    } else if (m < -kMicrosPerSecond) {
        std::int64_t const n = (-m - kMicrosPerSecond + kMicrosPerSecond - 1) / kMicrosPerSecond;
        s = Wrap64(s, -n);
        m += n * kMicrosPerSecond;
    }
    // Then the signs are matched. Starting from 3 s, SetMicros(-2500000) first gives 1 s -500000
    // us and here 0 s 500000 us. With zero seconds the micros keep their sign.
    if (m < 0 && s > 0) {
        s -= 1;
        m += kMicrosPerSecond;
    } else if (m > 0 && s < 0) {
        s += 1;
        m -= kMicrosPerSecond;
    }
    mSeconds = s;
    mMicros = static_cast<std::int32_t>(m);
    return *this;
}

void QZ_TInterval::QZ_Pack(QZ_IPacking& sink) const {
    sink << static_cast<long long>(mSeconds) << static_cast<int>(mMicros);
}

void QZ_TInterval::QZ_Unpack(QZ_IUnpacking& source) {
    unsigned char const tag = source.Peek();
    int micros = 0;
    if (tag == kTagInt64) {
        long long seconds = 0;
        source >> seconds >> micros;
        // The parts are stored as packed, without Normalize, which could shift a second between
        // them: -1 s 500000 us would come back as 0 s -500000 us and no longer equal the packed
        // interval.
        mSeconds = seconds;
    } else if (tag == kTagInt32) {
        int seconds = 0;
        source >> seconds >> micros;
        mSeconds = seconds;
    } else {
        QZ_THROW_DATA(QZ_EWrongPackedType, "", tag);
    }
    mMicros = micros;
}

QZ_IPackable* QZ_TInterval::QZ_Clone(void*) const {
    return new QZ_TInterval(*this);
}

QZ_IPackable* QZ_TInterval::QZ_Move(void*) {
    return new QZ_TInterval(*this);
}

bool QZ_TInterval::QZ_IsIdent(QZ_IPackable const& other) const {
    QZ_TInterval const* interval = QZ_CastTo<QZ_TInterval>(&other);
    return interval != nullptr && *interval == *this;
}

std::ostream& QZ_TInterval::PrintOn(std::ostream& out) const {
    return QZ_TString(*this).PrintOn(out);
}

void QZ_TInterval::WriteTo(QZ_THumanReadableStream& stream) const {
    // A double keeps single microseconds apart only up to 2^33 seconds; beyond that the micros
    // written are rounded.
    stream << static_cast<double>(mSeconds) + static_cast<double>(mMicros) / 1000000.0;
}

bool QZ_TInterval::ReadFrom(QZ_THumanReadableStream& stream) {
    double x = 0;
    stream >> x;
    // The limit lies below 2^63, about 9.22e18, so the cast to a 64-bit integer further down is
    // defined.
    if (!std::isfinite(x) || std::fabs(x) >= 9.0e18) {
        stream.SyntaxError();
    }
    // floor keeps the fraction non-negative for negative input too. -2.25 gives -3 and 750000 us,
    // which Normalize turns into -2 s -250000 us.
    double const whole = std::floor(x);
    // Rounded to the nearest microsecond: the written form has exactly six decimals, and
    // rounding down would turn 2.300000 into 2 s 299999 us.
    auto micros = static_cast<std::int64_t>(std::llround((x - whole) * 1000000.0));
    auto seconds = static_cast<std::int64_t>(whole);
    // Rounding can reach a full second: 1.9999997 gives 1 s 1000000 us, stored as 2 s 0 us.
    // Normalize would leave exactly 1000000 in place.
    if (micros >= kMicrosPerSecond) {
        seconds += 1;
        micros -= kMicrosPerSecond;
    }
    mSeconds = seconds;
    mMicros = static_cast<std::int32_t>(micros);
    Normalize();
    return false;
}

bool QZ_TInterval::QZ_HRMultiLine() const {
    return false;
}
