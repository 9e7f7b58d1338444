// The writer and reader of the library's human-readable text format over any byte stream, which
// the caller owns. All bytes go through a QZ_TTextStream, which counts lines for error messages.
// The grammar is documented where this class is implemented.
//
// The stream keeps an indentation of its own (not the per-thread print indentation): bodies of
// nested objects are laid out with cr, indent and back. Numbers are written and read in the "C"
// conventions whatever the process locale is.
#ifndef QZ_THUMANREADABLESTREAM_H
#define QZ_THUMANREADABLESTREAM_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>

#include "qz_istream.h"
#include "qz_tobject.h"
#include "qz_tstring.h"
#include "qz_ttextstream.h"

class QZ_IHumanReadable;
class QZ_IPackable;
class QZ_TAny;
class QZ_TClass;
class QZ_TUniChar;

class QZ_THumanReadableStream : public QZ_TObject, public virtual QZ_IStream {
    QZ_CLASS(QZ_THumanReadableStream)

    using Manipulator = QZ_THumanReadableStream& (*)(QZ_THumanReadableStream&);

    static constexpr std::uint32_t kNoLimit = 0xFFFFFFFFu;
    // Objects nested deeper than this in text being read are refused as a syntax error, so a
    // few repeated bytes from a peer cannot exhaust the stack.
    static constexpr std::uint32_t kMaxNesting = 256;

    // Space, tab, line feed and carriage return: what the readers skip.
    static QZ_TString const sWhiteSpace;

    QZ_THumanReadableStream();
    explicit QZ_THumanReadableStream(QZ_IStream& stream);
    QZ_THumanReadableStream(QZ_THumanReadableStream const&) = delete;
    QZ_THumanReadableStream& operator=(QZ_THumanReadableStream const&) = delete;
    // The underlying stream is neither flushed, closed nor deleted.
    ~QZ_THumanReadableStream() override;

    // Re-binds (nothing happens for this stream itself) and sets the indentation to 0.
    virtual QZ_THumanReadableStream& operator=(QZ_IStream& stream);

    // Stream operations, passed to the text stream.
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
    virtual QZ_THumanReadableStream& Unread(unsigned char byte);
    virtual QZ_THumanReadableStream& Unread(void const* bytes, std::uint32_t count);
    virtual QZ_THumanReadableStream& Unread(QZ_TUniChar c);
    bool Skip(std::uint32_t count) override;
    QZ_IStream& Write(unsigned char byte) override;
    QZ_IStream& Write(void const* buffer, std::uint32_t count) override;
    QZ_IStream& Mark(unsigned char id, std::uint32_t limit) override;
    QZ_IStream& ClearMark(unsigned char id) override;
    QZ_IStream& Rewind(unsigned char id) override;
    std::uint32_t Position() const override;
    std::uint32_t Seek(std::uint32_t position) override;

    // Token operations.
    // The text's bytes as they are: no quoting, no separator.
    virtual QZ_THumanReadableStream& WriteTokens(char const* text);
    virtual QZ_TString ReadToken(QZ_TString const& set);
    virtual QZ_TString ReadToken(std::uint32_t max, QZ_TString const& set);
    virtual QZ_TString ReadSpan(QZ_TString const& set);
    virtual QZ_TString ReadSpan(std::uint32_t max, QZ_TString const& set);
    virtual QZ_TString ReadNCSpan(QZ_TString const& set);
    virtual QZ_TString ReadNCSpan(std::uint32_t max, QZ_TString const& set);
    virtual std::uint32_t LineNr() const;
    // Reads what ReadSpan(sWhiteSpace) would read, without making a string of it.
    void SkipWhiteSpace();

    // Indentation: steps of 2, never below 0; AddPrefix writes that many spaces.
    virtual QZ_THumanReadableStream& Indent();
    virtual QZ_THumanReadableStream& ReverseIndent();
    virtual QZ_THumanReadableStream& AddPrefix();
    std::uint32_t Indentation() const { return mIndentation; }

    // For the writers of many small pieces. On a stream of exactly this class they write
    // straight into the collecting buffer; on a subclass they take the virtual operations
    // (WriteTokens, the manipulator cr, Write), so that its overrides still see every piece.
    // The bytes as they are:
    void WriteBytes(char const* bytes, std::uint32_t count) {
        if (Plain()) {
            Put(bytes, count);
        } else {
            WriteTokens(std::string(bytes, count).c_str());
        }
    }
    template <std::size_t N>
    void WriteLiteral(char const (&text)[N]) {
        if (Plain()) {
            Put(text, N - 1);
        } else {
            WriteTokens(text);
        }
    }
    // A line feed and the prefix of the current indentation (what cr writes).
    void LineBreak();
    // Bytes written in place: Room(count) answers where up to count bytes (at most kRoomLimit)
    // may be written, Commit(used) takes the first used of them; nothing else may be written
    // in between.
    static constexpr std::uint32_t kRoomLimit = 1024;
    char* Room(std::uint32_t count) { return Plain() ? PlainRoom(count) : SideRoom(); }
    void Commit(std::uint32_t used) {
        if (Plain()) {
            PlainCommit(used);
        } else {
            Write(SideRoom(), used);
        }
    }

    // Writers: one token each ("-7B", "300S", "42", "42X", "200UB", "7US", "7U", "7UX", "TRUE",
    // a quoted character, "1.500000S", "1.500000").
    virtual QZ_THumanReadableStream& operator<<(signed char v);
    virtual QZ_THumanReadableStream& operator<<(short v);
    virtual QZ_THumanReadableStream& operator<<(int v);
    virtual QZ_THumanReadableStream& operator<<(long long v);
    virtual QZ_THumanReadableStream& operator<<(unsigned char v);
    virtual QZ_THumanReadableStream& operator<<(unsigned short v);
    virtual QZ_THumanReadableStream& operator<<(unsigned int v);
    virtual QZ_THumanReadableStream& operator<<(unsigned long long v);
    virtual QZ_THumanReadableStream& operator<<(bool v);
    virtual QZ_THumanReadableStream& operator<<(char v);
    virtual QZ_THumanReadableStream& operator<<(float v);
    virtual QZ_THumanReadableStream& operator<<(double v);
    // UTF-8 text, written as a quoted string.
    virtual QZ_THumanReadableStream& operator<<(char const* text);
    // The object's QZ_WriteTo.
    virtual QZ_THumanReadableStream& operator<<(QZ_IHumanReadable const& object);
    virtual QZ_THumanReadableStream& operator<<(Manipulator manipulator);
    // The object's packed bytes in hexadecimal inside "QZ_IPackable { ... }".
    virtual QZ_THumanReadableStream& WritePackable(QZ_IPackable const& object);

    // Typed readers; text they reject raises QZ_EHRSyntaxError.
    virtual QZ_THumanReadableStream& operator>>(signed char& v);
    virtual QZ_THumanReadableStream& operator>>(short& v);
    virtual QZ_THumanReadableStream& operator>>(int& v);
    virtual QZ_THumanReadableStream& operator>>(long long& v);
    virtual QZ_THumanReadableStream& operator>>(unsigned char& v);
    virtual QZ_THumanReadableStream& operator>>(unsigned short& v);
    virtual QZ_THumanReadableStream& operator>>(unsigned int& v);
    virtual QZ_THumanReadableStream& operator>>(unsigned long long& v);
    virtual QZ_THumanReadableStream& operator>>(bool& v);
    virtual QZ_THumanReadableStream& operator>>(char& v);
    virtual QZ_THumanReadableStream& operator>>(float& v);
    virtual QZ_THumanReadableStream& operator>>(double& v);
    // The object's QZ_ReadFrom.
    virtual QZ_THumanReadableStream& operator>>(QZ_IHumanReadable& object);

    // Reads the next value of any kind: a new object owned by the caller, who asks it with
    // QZ_Cast for what it needs ("QZ_TAny", "QZ_IPackable", "QZ_IHashable", ...) and deletes it
    // through the pointer. Never null.
    virtual QZ_IInterface* Extract();
    // Reads the next value as Extract does, for the variant's reader: a number, character,
    // boolean, ILLEGAL or NULL goes into value and null is answered, so no object is made for
    // it; anything else is answered as Extract's new object and value is left alone.
    QZ_IInterface* ExtractInto(QZ_TAny& value);

    // For readers that scan their text where it lies: the bytes ahead, as the text stream's
    // BytesInPlace gives them; null (count 0) also when this stream is of a subclass, whose
    // own reading functions are then to be used. TakeInPlace moves past count of them, of which
    // lineFeeds are line feeds.
    unsigned char const* BytesInPlace(std::uint32_t& count) {
        FlushPending();
        if (mReadsInPlace == InPlace::kUnknown) {
            FindInPlace();
        }
        if (mReadsInPlace == InPlace::kNo) {
            count = 0;
            return nullptr;
        }
        return mText.BytesInPlace(count);
    }
    void TakeInPlace(std::uint32_t count, std::uint32_t lineFeeds) {
        mText.TakeInPlace(count, lineFeeds);
    }
    // SkipWhiteSpace, then the next byte, left unread.
    unsigned char PeekAfterWhiteSpace();

    // Throws QZ_EHRSyntaxError with the message " at line <LineNr()>".
    [[noreturn]] virtual void SyntaxError() const;

    QZ_TTextStream& TextStream() {
        FlushPending();
        return mText;
    }

  private:
    class NestingGuard;
    friend class NestingGuard;

    // While an object is written its many small pieces gather here and reach the bound stream
    // in a few large writes when it is done; every other call hands them on first, so what the
    // bound stream holds and the order of its bytes are as if each piece had gone on its own.
    void Put(void const* bytes, std::uint32_t count) {
        if (mWriting != 0 && count <= kPendingCapacity - mPendingSize) {
            std::memcpy(mPending + mPendingSize, bytes, count);
            mPendingSize += count;
        } else {
            PutAside(bytes, count);
        }
    }
    void PutAside(void const* bytes, std::uint32_t count);
    bool Plain() const { return typeid(*this) == typeid(QZ_THumanReadableStream); }
    char* PlainRoom(std::uint32_t count) {
        if (count > kPendingCapacity - mPendingSize) {
            HandOnPending();
        }
        return mPending + mPendingSize;
    }
    void PlainCommit(std::uint32_t used) {
        mPendingSize += used;
        if (mWriting == 0) {
            HandOnPending();
        }
    }
    // Where a subclass's pieces are made before they go to its Write.
    char* SideRoom();
    template <class T>
    void WriteInteger(T v, char const* suffix);
    void WriteFixed(double v, char const* suffix);
    void FlushPending() {
        if (mPendingSize != 0) {
            HandOnPending();
        }
    }
    void FlushPending() const { const_cast<QZ_THumanReadableStream*>(this)->FlushPending(); }
    void HandOnPending();
    // ReadNCSpan(set) for the readers' own ASCII sets, without building a string for what is
    // converted right away.
    void ReadRun(char const* set, std::string& run);
    // ReadRun's run as a C string: taken in place into buffer (64 bytes) where the run and the
    // byte after it lie in memory as ASCII, otherwise read into run.
    char const* RunText(char const* set, std::string& run, char* buffer);
    // Extract, with make(v) answering what a scalar read becomes.
    template <class Make>
    QZ_IInterface* ExtractValue(Make const& make);
    template <class Make>
    QZ_IInterface* ExtractNumber(Make const& make);
    template <class Make>
    QZ_IInterface* ExtractWord(Make const& make);
    QZ_IInterface* ExtractPackable();
    // The object of the class named by the word just read: its ASCII bytes, or (null) the word.
    QZ_IInterface* ExtractObject(char const* asciiName, QZ_TString const* name);
    long long ReadNarrowInteger(bool isSigned);
    unsigned long long ReadWideInteger(bool isSigned);
    double ReadFloating();

    // Whether the readers may take bytes in place: only for this very class, as a subclass may
    // read its bytes its own way.
    enum class InPlace : unsigned char { kUnknown, kNo, kYes };
    void FindInPlace();
    InPlace mReadsInPlace = InPlace::kUnknown;
    // The class last found fit to be read from text, kept while the outermost object is read
    // (classes come and go with modules, not within one read), so that its checks are not
    // repeated for each object of it.
    QZ_TClass const* mFitClass = nullptr;
    // String literals are read into this before they become an object of their own, which takes
    // the units over: so this holds no buffer between reads, and each literal gets one buffer
    // of its size rather than a default one that a longer text replaces.
    QZ_TString mLiteral;

    std::uint32_t mIndentation = 0;
    QZ_TTextStream mText;
    std::uint32_t mNesting = 0;
    std::uint32_t mWriting = 0;  // objects being written, the outermost included
    std::uint32_t mPendingSize = 0;
    static constexpr std::uint32_t kPendingCapacity = 4096;
    char mPending[kPendingCapacity];
    std::unique_ptr<char[]> mSideRoom;
};

// Manipulators, applied with operator<<.
// A line feed, then Flush.
QZ_THumanReadableStream& endl(QZ_THumanReadableStream& stream);
// A line feed, then the prefix of the current indentation.
QZ_THumanReadableStream& cr(QZ_THumanReadableStream& stream);
QZ_THumanReadableStream& flush(QZ_THumanReadableStream& stream);
QZ_THumanReadableStream& indent(QZ_THumanReadableStream& stream);
QZ_THumanReadableStream& back(QZ_THumanReadableStream& stream);
QZ_THumanReadableStream& prefix(QZ_THumanReadableStream& stream);

// A UTF-16 literal against a string, through a string made of the literal.
bool operator==(char16_t const* literal, QZ_TString const& string);

#endif
