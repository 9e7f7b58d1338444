// Points in time (QZ_TTime) and signed durations (QZ_TInterval).
//
// A time is whole seconds since 1970-01-01 00:00:00 UTC plus a microsecond part kept apart from
// them; an interval is signed seconds plus signed microseconds carrying the sign of the duration.
// The normalising operations keep the microseconds within 0..1000000 (time) or -1000000..1000000
// (interval), both bounds inclusive: a full 1000000 is kept, not carried.
#ifndef QZ_TTIME_H
#define QZ_TTIME_H

#include <cstdint>
#include <ctime>
#include <iosfwd>

#include "qz_ihumanreadable.h"
#include "qz_ipackable.h"
#include "qz_iprintable.h"
#include "qz_tobject.h"

class QZ_TString;
class QZ_TInterval;
class QZ_THumanReadableStream;

class QZ_TTime : public QZ_TObject,
                 public virtual QZ_IPackable,
                 public virtual QZ_IPrintable,
                 public virtual QZ_IHumanReadable {
    QZ_CLASS(QZ_TTime)

    // How the field constructor reads its fields: GMT (1) or local time (any other value).
    enum Time_TType : int { Local = 0, GMT = 1 };

    // Now, in whole seconds.
    QZ_TTime();
    // mktime of the caller's record, which mktime normalises in place.
    explicit QZ_TTime(std::tm* t);
    // -1 is rejected; any other negative value is kept as its 64-bit pattern.
    explicit QZ_TTime(std::time_t const& t);
    // Fields out of range are normalised by the conversion; micros are stored as given.
    QZ_TTime(Time_TType type, short year, unsigned char month, unsigned char day,
             unsigned char hour, unsigned char minute, unsigned char second, unsigned int micros);
    QZ_TTime(short year, unsigned char month, unsigned char day, unsigned char hour,
             unsigned char minute, unsigned char second, unsigned int micros);
    // Micros above 1000000 are carried into the seconds, leaving 1..1000000.
    QZ_TTime(unsigned long long seconds, unsigned int micros);
    QZ_TTime(QZ_TTime const& other);
    ~QZ_TTime() override = default;

    using QZ_IPackable::operator=;
    virtual QZ_TTime& operator=(QZ_TTime const& other);
    virtual QZ_TTime& operator=(QZ_TTime&& other);

    virtual QZ_TInterval operator-(QZ_TTime const& other) const;
    virtual QZ_TTime& operator+=(QZ_TInterval const& d);
    virtual QZ_TTime& operator-=(QZ_TInterval const& d);
    virtual QZ_TTime operator+(QZ_TInterval const& d) const;
    virtual QZ_TTime operator-(QZ_TInterval const& d) const;

    virtual bool operator==(QZ_TTime const& other) const;
    virtual bool operator<=(QZ_TTime const& other) const;
    virtual bool operator>=(QZ_TTime const& other) const;
    virtual bool operator<(QZ_TTime const& other) const;
    virtual bool operator>(QZ_TTime const& other) const;
    // True when the two times lie less than one second apart (equal seconds always qualify).
    virtual bool operator^(QZ_TTime const& other) const;

    // The locale's date and time ("%x %X") in local time; empty when it cannot be formatted.
    virtual operator QZ_TString() const;
    virtual QZ_TString Format(QZ_TString const& format) const;
    virtual QZ_TString FormatGMT(QZ_TString const& format) const;

    // Local calendar fields. Month 1..12, Weekday 1 = Sunday .. 7 = Saturday.
    virtual unsigned char Day() const;
    virtual unsigned char Month() const;
    virtual short Year() const;
    virtual unsigned char Hour() const;
    virtual unsigned char Minute() const;
    virtual unsigned char Second() const;
    virtual unsigned int Micros() const;
    virtual unsigned char Weekday() const;
    virtual QZ_TTime& SetDay(unsigned char day);
    virtual QZ_TTime& SetMonth(unsigned char month);
    virtual QZ_TTime& SetYear(short year);
    virtual QZ_TTime& SetHour(unsigned char hour);
    virtual QZ_TTime& SetMinute(unsigned char minute);
    virtual QZ_TTime& SetSecond(unsigned char second);
    virtual QZ_TTime& SetMicros(unsigned int micros);

    // The same fields in GMT.
    virtual unsigned char GMTDay() const;
    virtual unsigned char GMTMonth() const;
    virtual short GMTYear() const;
    virtual unsigned char GMTHour() const;
    virtual unsigned char GMTMinute() const;
    virtual unsigned char GMTSecond() const;
    virtual unsigned int GMTMicros() const;
    virtual unsigned char GMTWeekday() const;
    virtual QZ_TTime& SetGMTDay(unsigned char day);
    virtual QZ_TTime& SetGMTMonth(unsigned char month);
    virtual QZ_TTime& SetGMTYear(short year);
    virtual QZ_TTime& SetGMTHour(unsigned char hour);
    virtual QZ_TTime& SetGMTMinute(unsigned char minute);
    virtual QZ_TTime& SetGMTSecond(unsigned char second);
    virtual QZ_TTime& SetGMTMicros(unsigned int micros);

    // QZ_IPackable
    void QZ_Pack(QZ_IPacking& sink) const override;
    void QZ_Unpack(QZ_IUnpacking& source) override;
    QZ_IPackable* QZ_Clone(void* context) const override;
    QZ_IPackable* QZ_Move(void* context) override;
    bool QZ_IsIdent(QZ_IPackable const& other) const override;

    // QZ_IPrintable
    std::ostream& PrintOn(std::ostream& out) const override;

    // QZ_IHumanReadable
    void WriteTo(QZ_THumanReadableStream& stream) const override;
    bool ReadFrom(QZ_THumanReadableStream& stream) override;
    bool QZ_HRMultiLine() const override;

    // Whole seconds since the epoch, as stored (no calendar conversion).
    unsigned long long Seconds() const { return mSeconds; }

    // Seconds of local time ahead of GMT for this machine, daylight saving included; read once.
    static int TimeZone();
    // Registers the class under packing code 72.
    static bool QZ_Initialize();

    static QZ_TString const sDefaultFormat;

  private:
    std::uint64_t mSeconds;
    std::uint32_t mMicros;
};

class QZ_TInterval : public QZ_TObject,
                     public virtual QZ_IPackable,
                     public virtual QZ_IPrintable,
                     public virtual QZ_IHumanReadable {
    QZ_CLASS(QZ_TInterval)

    QZ_TInterval();
    QZ_TInterval(long long seconds, int micros);
    // a - b.
    QZ_TInterval(QZ_TTime const& a, QZ_TTime const& b);
    QZ_TInterval(QZ_TInterval const& other);
    ~QZ_TInterval() override = default;

    // One carry step; it does not reach the bounds in every case (0, 3500000 -> 1, 2500000).
    void Normalize();

    using QZ_IPackable::operator=;
    virtual QZ_TInterval& operator=(QZ_TInterval const& other);
    virtual QZ_TInterval& operator=(QZ_TInterval&& other);
    virtual QZ_TInterval& operator+=(QZ_TInterval const& d);
    // Subtraction stores its result without normalising.
    virtual QZ_TInterval& operator-=(QZ_TInterval const& d);
    virtual QZ_TInterval operator+(QZ_TInterval const& d) const;
    virtual QZ_TInterval operator-(QZ_TInterval const& d) const;
    virtual QZ_TTime operator+(QZ_TTime const& t) const;

    virtual bool operator==(QZ_TInterval const& other) const;
    virtual bool operator<=(QZ_TInterval const& other) const;
    virtual bool operator>=(QZ_TInterval const& other) const;
    virtual bool operator<(QZ_TInterval const& other) const;
    virtual bool operator>(QZ_TInterval const& other) const;

    // Minutes, seconds and microseconds: -1":30.250000'.
    virtual operator QZ_TString() const;

    virtual long long Seconds() const;
    virtual int Micros() const;
    virtual QZ_TInterval& SetSeconds(long long seconds);
    virtual QZ_TInterval& SetMicros(int micros);

    // QZ_IPackable
    void QZ_Pack(QZ_IPacking& sink) const override;
    void QZ_Unpack(QZ_IUnpacking& source) override;
    QZ_IPackable* QZ_Clone(void* context) const override;
    QZ_IPackable* QZ_Move(void* context) override;
    bool QZ_IsIdent(QZ_IPackable const& other) const override;

    // QZ_IPrintable
    std::ostream& PrintOn(std::ostream& out) const override;

    // QZ_IHumanReadable
    void WriteTo(QZ_THumanReadableStream& stream) const override;
    bool ReadFrom(QZ_THumanReadableStream& stream) override;
    bool QZ_HRMultiLine() const override;

  private:
    std::int64_t mSeconds;
    std::int32_t mMicros;
};

#endif
