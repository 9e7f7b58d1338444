// A filter over any byte stream that reads UTF-8 text: characters, lines, tokens and runs of
// characters from a set, with a push-back stack and a count of line feeds for error messages.
// The plain byte operations pass through to the bound stream, which is never owned.
//
// The character reader is deliberately lenient (two- and three-byte sequences are decoded,
// every other byte stands for itself as Latin-1), so any byte sequence can be read as text.
#ifndef QZ_TTEXTSTREAM_H
#define QZ_TTEXTSTREAM_H

#include <cstdint>

#include "qz_istream.h"
#include "qz_tmemorystream.h"
#include "qz_tobject.h"

class QZ_TBlockStream;
class QZ_TString;
class QZ_TUniChar;

class QZ_TTextStream : public QZ_TObject, public virtual QZ_IStream {
    QZ_CLASS(QZ_TTextStream)

    static constexpr std::uint32_t kNoLimit = 0xFFFFFFFFu;

    // Space, tab, line feed and carriage return.
    static QZ_TString const sWhiteSpace;

    QZ_TTextStream();
    explicit QZ_TTextStream(QZ_IStream& stream);
    QZ_TTextStream(QZ_TTextStream const&) = delete;
    QZ_TTextStream& operator=(QZ_TTextStream const&) = delete;
    // Frees the push-back store; the bound stream is left alone.
    ~QZ_TTextStream() override;

    // Binds to the stream (nothing happens for this stream itself); drops pushed-back bytes and
    // restarts the line count.
    virtual QZ_TTextStream& operator=(QZ_IStream& stream);

    // Byte operations. Unbound, all of them throw QZ_EStreamIsNotBound but the four capability
    // queries, which answer false. Reads deliver pushed-back bytes first; line feeds read or
    // written are counted.
    bool Close() override;
    bool Flush() override;
    bool Readable() const override;
    bool Writable() const override;
    bool Markable() const override;
    bool Seekable() const override;
    std::uint32_t Available() const override;
    bool AvailableIsExact() const override;
    unsigned char Read() override;
    QZ_IStream& Read(void* buffer, std::uint32_t count) override;
    std::uint32_t Read(void* buffer, std::uint32_t min, std::uint32_t max) override;
    virtual QZ_TUniChar ReadChar();
    // Push-back works unbound too; a line feed pushed back is uncounted (never below 0).
    virtual QZ_TTextStream& Unread(unsigned char byte);
    // The bytes are read again in their order.
    virtual QZ_TTextStream& Unread(void const* bytes, std::uint32_t count);
    // The character's UTF-8 bytes; the character 0 pushes nothing.
    virtual QZ_TTextStream& Unread(QZ_TUniChar c);
    bool Skip(std::uint32_t count) override;
    // Writing drops pushed-back bytes.
    QZ_IStream& Write(unsigned char byte) override;
    QZ_IStream& Write(void const* buffer, std::uint32_t count) override;
    QZ_IStream& Mark(unsigned char id, std::uint32_t limit) override;
    QZ_IStream& ClearMark(unsigned char id) override;
    // Drops pushed-back bytes and restarts the line count.
    QZ_IStream& Rewind(unsigned char id) override;
    // The bound stream's position; pushed-back bytes are not taken into account.
    std::uint32_t Position() const override;
    // Drops pushed-back bytes and restarts the line count.
    std::uint32_t Seek(std::uint32_t position) override;
    // Writes the bytes of the NUL-terminated text.
    virtual QZ_TTextStream& operator<<(char const* text);

    // Text readers. At the end of the data a non-empty result is returned; an empty one lets
    // QZ_EStreamEndReached pass. A NUL character ends a non-empty result and is skipped before.
    // Characters up to the next one of the set, which stays unread; leading white space of the
    // set is skipped.
    virtual QZ_TString ReadToken(QZ_TString const& set);
    virtual QZ_TString ReadToken(std::uint32_t max, QZ_TString const& set);
    // The run of characters of the set; leading white space outside the set is skipped.
    virtual QZ_TString ReadSpan(QZ_TString const& set);
    virtual QZ_TString ReadSpan(std::uint32_t max, QZ_TString const& set);
    // ReadSpan comparing lower-cased forms; characters keep their case.
    virtual QZ_TString ReadNCSpan(QZ_TString const& set);
    virtual QZ_TString ReadNCSpan(std::uint32_t max, QZ_TString const& set);
    // What ReadSpan(set) would read, read past without keeping it.
    void SkipSpan(QZ_TString const& set);
    // SkipSpan(sWhiteSpace), settled in place where the white space in memory is followed by a
    // printable ASCII byte (as between the tokens of most texts).
    void SkipWhiteSpace();
    // A line ended by LF, CR LF, a lone CR or NUL; the terminator is not part of it.
    virtual QZ_TString ReadLine(std::uint32_t max = kNoLimit);
    // The same line into line, whose buffer is reused while it has room, so a loop reading
    // line after line allocates only for a line longer than those before; answers line. When
    // nothing is read (the end of the data, an error) line is left empty.
    QZ_TString& ReadLine(QZ_TString& line, std::uint32_t max = kNoLimit);
    // For readers that scan their tokens where they lie: the bytes ahead of the read position
    // when the bound stream is one of the library's memory-backed streams and no byte is pushed
    // back; null (count 0) otherwise, and then the reader takes its bytes with Read. Valid until
    // the next operation on this stream or the bound one.
    unsigned char const* BytesInPlace(std::uint32_t& count) {
        if (mUnreadCount == 0 && mMemory != nullptr && mLinePath == LinePath::kInPlace) {
            // The memory stream's exact class is known, so its inline window is used.
            count = mMemory->BytesLeft();
            return count != 0 ? mMemory->ReadWindow(0) : nullptr;
        }
        return OtherBytesInPlace(count);
    }
    // Moves past count of the bytes BytesInPlace gave, as reading them would; lineFeeds: how
    // many of them are line feeds, which the caller has seen while scanning them.
    void TakeInPlace(std::uint32_t count, std::uint32_t lineFeeds) {
        if (mMemory != nullptr && mLinePath == LinePath::kInPlace &&
            mMemory->ReadWindow(count) != nullptr) {
            mLineNr += lineFeeds;
            mBytesTaken += count;
            return;
        }
        TakeOtherInPlace(count, lineFeeds);
    }
    // Line feeds read and written, minus those pushed back.
    virtual std::uint32_t LineNr() const;
    // Bytes taken from the bound stream so far (pushed-back bytes read again are not counted
    // twice), for readers that size what they build by the input really read.
    std::uint64_t BytesTaken() const { return mBytesTaken; }

    QZ_IStream* BoundStream() const { return mStream; }

  private:
    class UnitRun;
    class StringRun;

    template <class Run>
    void ReadLineInto(std::uint32_t max, Run& run);
    template <class Run>
    bool ReadPlainBytes(std::uint32_t max, Run& run);
    class SkippedRun;
    template <class Run, class Takes>
    void ReadRun(std::uint32_t max, Takes takes, Run& run);
    template <class Takes>
    QZ_TString ReadRun(std::uint32_t max, Takes takes);
    template <class Run, class Takes>
    bool TakeAsciiInPlace(std::uint32_t max, Takes const& takes, Run& run);
    QZ_IStream& Bound() const;
    unsigned char const* OtherBytesInPlace(std::uint32_t& count);
    void TakeOtherInPlace(std::uint32_t count, std::uint32_t lineFeeds);
    void Push(unsigned char byte);
    void CountLineFeeds(void const* bytes, std::uint32_t count);

    // How ReadLine and the span readers take their bytes, found out on its first call after a
    // binding: the character path for subclasses, the bytes in place for the library's
    // memory-backed streams (the matching pointer is set), or one Read at a time.
    enum class LinePath : unsigned char { kUnknown, kByCharacter, kByByte, kInPlace };
    void FindLinePath();

    QZ_IStream* mStream = nullptr;
    LinePath mLinePath = LinePath::kUnknown;
    QZ_TMemoryStream* mMemory = nullptr;
    QZ_TBlockStream* mBlock = nullptr;
    std::uint32_t mLineNr = 0;
    std::uint64_t mBytesTaken = 0;
    std::uint32_t mUnreadCount = 0;
    std::uint32_t mUnreadCapacity = 0;
    unsigned char* mUnreadBuffer = nullptr;
};

#endif
