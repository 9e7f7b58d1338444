// The reader and writer of the binary packing format, as a filter stream over a bound stream
// that it does not own. The format is documented where this class is implemented.
//
// Bytes handed back by Unread (and the byte looked at by Peek) are kept in a push-back store
// and delivered first. While an object of an unknown class is being extracted, every byte the
// read operations deliver is also recorded into that object's data block.
#ifndef QZ_TDATASTREAM_H
#define QZ_TDATASTREAM_H

#include <atomic>
#include <cstdint>

#include "qz_ipacking.h"
#include "qz_istream.h"
#include "qz_tobject.h"

class QZ_TClass;
class QZ_TDataBlock;
class QZ_TMemoryStream;
class QZ_IPackable;

class QZ_TDataStream : public QZ_TObject,
                       public virtual QZ_IStream,
                       public virtual QZ_IPacking,
                       public virtual QZ_IUnpacking {
    QZ_CLASS(QZ_TDataStream)

    // Unbound: every stream operation, writer and reader throws QZ_EStreamIsNotBound.
    QZ_TDataStream();
    explicit QZ_TDataStream(QZ_IStream& stream);
    QZ_TDataStream(QZ_TDataStream const&) = delete;
    QZ_TDataStream& operator=(QZ_TDataStream const&) = delete;
    // Frees the push-back store; the bound stream is neither closed nor deleted.
    ~QZ_TDataStream() override;

    // Binds to the stream (not to itself) and drops pushed-back bytes.
    virtual QZ_TDataStream& operator=(QZ_IStream& stream);

    // Stream operations, forwarded to the bound stream with the push-back store read first.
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
    // The next byte, left in the push-back store.
    unsigned char Peek() override;
    QZ_IUnpacking& Unread(unsigned char byte) override;
    // The first byte of the buffer becomes the next byte read.
    virtual QZ_IUnpacking& Unread(void const* bytes, std::uint32_t count);
    bool Skip(std::uint32_t count) override;
    QZ_IStream& Write(unsigned char byte) override;
    QZ_IStream& Write(void const* buffer, std::uint32_t count) override;
    QZ_IStream& Mark(unsigned char id, std::uint32_t limit) override;
    QZ_IStream& ClearMark(unsigned char id) override;
    QZ_IStream& Rewind(unsigned char id) override;
    std::uint32_t Position() const override;
    std::uint32_t Seek(std::uint32_t position) override;

    // Writers.
    QZ_IPacking& operator<<(signed char v) override;
    QZ_IPacking& operator<<(short v) override;
    QZ_IPacking& operator<<(int v) override;
    QZ_IPacking& operator<<(long long v) override;
    QZ_IPacking& operator<<(unsigned char v) override;
    QZ_IPacking& operator<<(unsigned short v) override;
    QZ_IPacking& operator<<(unsigned int v) override;
    QZ_IPacking& operator<<(unsigned long long v) override;
    QZ_IPacking& operator<<(bool v) override;
    QZ_IPacking& operator<<(char v) override;
    QZ_IPacking& operator<<(float v) override;
    QZ_IPacking& operator<<(double v) override;
    // Registered code and body, or 0D, type id, body, FF.
    QZ_IPacking& operator<<(QZ_IPackable const& object) override;
    QZ_IPacking& WritePacket(void const* bytes, std::uint32_t n) override;
    QZ_IPacking& WriteRawPacket(void const* bytes, std::uint32_t n) override;
    QZ_IPacking& InsertClassHeader(char const* className) override;
    QZ_IPacking& InsertClassTrailer(char const* className) override;
    QZ_IPacking& WriteNull() override;
    // Windows into a bound memory stream (exactly that class), while no byte is pushed back and
    // nothing is being recorded.
    unsigned char* RawWriteWindow(std::uint32_t count) override;
    unsigned char const* RawReadWindow(std::uint32_t count) override;
    unsigned char const* RawPeekWindow(std::uint32_t count) override;
    // The memory stream of those windows, for writing and for reading alike.
    QZ_TMemoryStream* RawWindowMemory() override;

    // Readers. A wrong tag throws QZ_EWrongPackedType and leaves the argument unchanged.
    QZ_IUnpacking& operator>>(signed char& v) override;
    QZ_IUnpacking& operator>>(short& v) override;
    QZ_IUnpacking& operator>>(int& v) override;
    QZ_IUnpacking& operator>>(long long& v) override;
    QZ_IUnpacking& operator>>(unsigned char& v) override;
    QZ_IUnpacking& operator>>(unsigned short& v) override;
    QZ_IUnpacking& operator>>(unsigned int& v) override;
    QZ_IUnpacking& operator>>(unsigned long long& v) override;
    QZ_IUnpacking& operator>>(bool& v) override;
    QZ_IUnpacking& operator>>(char& v) override;
    QZ_IUnpacking& operator>>(float& v) override;
    QZ_IUnpacking& operator>>(double& v) override;
    // Reads the next packed object into this one; a packed null leaves it unchanged.
    QZ_IUnpacking& operator>>(QZ_IPackable& object) override;
    std::uint32_t ReadPacket(void* buffer, std::uint32_t n) override;
    std::uint32_t ReadPacket(void* buffer, std::uint32_t min, std::uint32_t max) override;
    QZ_IUnpacking& ReadRawPacket(void* buffer, std::uint32_t n) override;
    QZ_IUnpacking& ExtractClassHeader(char const* className) override;
    QZ_IUnpacking& ExtractClassTrailer(char const* className) override;
    // A new object owned by the caller, or null for a packed null. An object of a class this
    // process does not know becomes a QZ_TUnknown (keepUnknown) or the object of its first
    // known class level (null when there is none).
    QZ_IPackable* Extract(bool keepUnknown) override;
    // Reads and discards exactly one packed value of any kind.
    QZ_IUnpacking& SkipData() override;
    // Exact for streams held in memory and files (pushed-back bytes included), else the
    // interface's upper bound.
    bool CanContain(std::uint64_t count) const override;

    // Extract restricted to one kind: only classes that are, derive from or implement
    // className are created (anything else is refused with QZ_EWrongPackedType before an
    // instance exists), and an object of an unknown class gives its first known class level of
    // that kind. Null for a packed null or when no level of the object is known.
    QZ_IPackable* ExtractOfKind(char const* className);

    // The search for a section of the object's type id, entered right after a tag 0D or 0E;
    // true when the object was filled. The whole object or section is consumed either way.
    bool ExtractPackable(QZ_IPackable& object);

    // Enters the class at the code (replacing an earlier one) and returns the code. Called
    // from class initialisation hooks only, before packing starts; read without a lock.
    static unsigned char RegisterSpecificType(unsigned char code, QZ_TClass const* classObject);
    static QZ_TClass const* RegisteredType(unsigned char code) { return mRegisteredTypes[code]; }
    // The code the writer puts in front of an object whose pack class is cls (the highest one
    // registered for it); 0 when it has none and travels by type id.
    static unsigned char PackingCode(QZ_TClass const* cls) { return CodeOf(cls); }

    QZ_IStream* BoundStream() const { return mStream; }

    // A budget of objects for what is read next: every object read (operator>> on an object,
    // Extract, ExtractOfKind, and the reads in place that stand for them) takes one. A read past
    // it, or an announced count larger than what is left, raises QZ_EException "Packed data
    // makes more than %llu objects", and so does every read of an object after it until a budget
    // is set again. Unlimited by default; binding another stream keeps it.
    static constexpr std::uint64_t kUnlimitedObjects = ~std::uint64_t{0};
    void SetObjectBudget(std::uint64_t objects);
    std::uint64_t ObjectBudget() const { return mObjectBudget; }
    bool IsOverObjectBudget() const { return mOverObjectBudget; }
    void CountObjects(std::uint32_t count) override;
    void ExpectObjects(std::uint64_t count) override;

    // Sets a budget for its lifetime, then sets the previous one again (afresh: what was spent
    // of it before is forgotten).
    class ObjectBudgetScope {
      public:
        ObjectBudgetScope(QZ_TDataStream& stream, std::uint64_t objects)
            : mStream(stream), mPrevious(stream.ObjectBudget()) {
            stream.SetObjectBudget(objects);
        }
        ~ObjectBudgetScope() { mStream.SetObjectBudget(mPrevious); }
        ObjectBudgetScope(ObjectBudgetScope const&) = delete;
        ObjectBudgetScope& operator=(ObjectBudgetScope const&) = delete;

      private:
        QZ_TDataStream& mStream;
        std::uint64_t const mPrevious;
    };

    // Limit on a class-name or type-id length read from the wire where the bound stream
    // cannot tell how many bytes it holds; no class name comes close to it.
    static constexpr std::uint32_t kMaxNameLength = 64 * 1024;
    // Limit on objects, sections and skipped values nested in one another while reading, so
    // that hostile input cannot exhaust the stack.
    static constexpr std::uint32_t kMaxNesting = 256;

  private:
    QZ_IStream& Bound() const;
    void Bind(QZ_IStream* stream);
    // Whether this object is exactly this class: only then may the writers and readers fill
    // or read the bound memory stream in place, since a derived class may change what Write and
    // Read do.
    bool Exact() {
        if (mExactClass < 0) {
            mExactClass = ComputeExact();
        }
        return mExactClass == 1;
    }
    signed char ComputeExact() const;
    // The bound memory stream, to be written in place; null when the writes must go through
    // Write.
    QZ_TMemoryStream* DirectSink() { return mMemory != nullptr && Exact() ? mMemory : nullptr; }
    // Reads, too, may bypass Read: no byte is pushed back and nothing is being recorded.
    bool Direct() {
        return mUnreadCount == 0 && mRecordBlock == nullptr && DirectSink() != nullptr;
    }
    void PutByte(unsigned char byte);
    unsigned char TakeByte();
    // Only while an unknown object is being extracted; every read passes here.
    void Record(void const* bytes, std::uint32_t count) {
        if (mRecordBlock != nullptr && count != 0) {
            RecordInto(bytes, count);
        }
    }
    void RecordInto(void const* bytes, std::uint32_t count);
    std::uint32_t ReadLength();
    char* ReadName(std::uint32_t length);
    void SkipBytes(std::uint32_t count);
    class NestingGuard;
    QZ_IPackable* ExtractImpl(bool keepUnknown, char const* kind);
    QZ_IPackable* CreateRegistered(unsigned char code, char const* kind);
    QZ_IPackable* ExtractByName(unsigned char tag, bool keepUnknown, char const* kind);
    QZ_IPackable* ExtractUnknown(unsigned char tag, std::uint32_t length, char const* name);
    QZ_IPackable* ExtractKnownLevel(char const* kind);

    QZ_IStream* mStream = nullptr;
    // The bound stream when it is exactly a memory stream, read and written in place.
    QZ_TMemoryStream* mMemory = nullptr;
    // Whether this object is exactly of this class: -1 until first asked.
    signed char mExactClass = -1;
    std::uint32_t mUnreadCapacity = 0;
    std::uint32_t mUnreadCount = 0;
    unsigned char* mUnreadBuffer = nullptr;
    std::uint32_t mRecordIndex = 0;
    QZ_TDataBlock* mRecordBlock = nullptr;
    std::uint32_t mNesting = 0;
    std::uint64_t mObjectBudget = kUnlimitedObjects;
    std::uint64_t mObjectsLeft = kUnlimitedObjects;
    bool mOverObjectBudget = false;
    void TakeObject() {
        if (mObjectsLeft == 0) {
            OverObjectBudget();
        }
        --mObjectsLeft;
    }
    [[noreturn]] void OverObjectBudget();

    static QZ_TClass const* mRegisteredTypes[256];
    // The codes ever registered, highest first: the writer's search visits only these.
    static unsigned char mRegisteredCodes[256];
    static unsigned mRegisteredCount;
    // The writer's answer per class (its highest code), by address, rebuilt on registration.
    struct CodeOfClass {
        QZ_TClass const* cls;
        unsigned char code;
    };
    static std::atomic<std::uint64_t> mPackablePart[256];
    static QZ_IPackable* PackablePart(unsigned char code, QZ_TObject* instance);
    static constexpr unsigned kCodeSlots = 512;
    static CodeOfClass mCodeOfClass[kCodeSlots];
    static unsigned CodeSlot(QZ_TClass const* cls) {
        auto const address = reinterpret_cast<std::uintptr_t>(cls);
        return static_cast<unsigned>((address >> 3) ^ (address >> 12)) % kCodeSlots;
    }
    // 0 (never a registered code) for a class without code.
    static unsigned char CodeOf(QZ_TClass const* cls) {
        for (unsigned slot = CodeSlot(cls); mCodeOfClass[slot].cls != nullptr;
             slot = (slot + 1) % kCodeSlots) {
            if (mCodeOfClass[slot].cls == cls) {
                return mCodeOfClass[slot].code;
            }
        }
        return 0;
    }
    static void RebuildCodes();
};

#endif
