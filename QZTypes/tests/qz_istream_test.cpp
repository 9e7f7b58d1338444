/*
 * Checks what a class gets from QZ_IStream when it overrides only Close and Flush, and how a
 * stream exception is packed. TBareStream stands in for such a class: its capability queries must
 * answer false, and each operation behind a missing capability must throw the exception for that
 * capability. The class object and name casts of the interface are checked on the same type. The
 * last test writes an exception through a data stream into memory, compares the raw bytes and then
 * reads the object back.
 */
#include <gtest/gtest.h>

#include <functional>

#include "qz_exceptions.h"
#include "qz_istream.h"
#include "qz_tclass.h"
#include "qz_tdatastream.h"
#include "qz_tmemorystream.h"
#include "qz_tobject.h"

namespace {

// A stream that defines only what every class must: everything else is the interface's.
class TBareStream : public QZ_TObject, public virtual QZ_IStream {
    QZ_CLASS(TBareStream)
    bool Close() override { return true; }
    bool Flush() override { return true; }
};

}  // namespace

QZ_IMPLEMENT_CLASS(TBareStream, QZ_TObject, QZ_IStream)

TEST(StreamInterface, CapabilitiesDefaultToFalse) {
    TBareStream stream;
    EXPECT_FALSE(stream.Readable());
    EXPECT_FALSE(stream.Writable());
    EXPECT_FALSE(stream.Markable());
    EXPECT_FALSE(stream.Seekable());
    EXPECT_TRUE(stream.Close());
    EXPECT_TRUE(stream.Flush());
}

// Runs the call and accepts only E. An exception of an unrelated type passes through the catch to
// the test framework, and one derived from E is caught but then fails the ClassName comparison.
// The message must equal the class name.
template <class E>
void ExpectThrowsWithClassMessage(std::function<void()> const& call, char const* name) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << name;
    } catch (E const& e) {
        EXPECT_STREQ(e.ClassName(), name);
        EXPECT_EQ(e.QZ_Message(), QZ_TString(name));
        EXPECT_EQ(e.QZ_ExceptionFile(), QZ_TString("QZTypes/qz_istream"));
    }
}

TEST(StreamInterface, OperationsWithoutCapabilityThrowTheirException) {
    TBareStream s;
    // No contents are needed, since every call that is given the buffer is expected to throw.
    unsigned char buffer[4];
    using R = QZ_EStreamIsNotReadable;
    using W = QZ_EStreamIsNotWritable;
    using M = QZ_EStreamIsNotMarkable;
    using S = QZ_EStreamIsNotSeekable;
    ExpectThrowsWithClassMessage<R>([&] { s.Available(); }, "QZ_EStreamIsNotReadable");
    ExpectThrowsWithClassMessage<R>([&] { s.Read(); }, "QZ_EStreamIsNotReadable");
    ExpectThrowsWithClassMessage<R>([&] { s.Read(buffer, 4); }, "QZ_EStreamIsNotReadable");
    ExpectThrowsWithClassMessage<R>([&] { s.Read(buffer, 0, 4); }, "QZ_EStreamIsNotReadable");
    ExpectThrowsWithClassMessage<R>([&] { s.Skip(1); }, "QZ_EStreamIsNotReadable");
    ExpectThrowsWithClassMessage<W>([&] { s.Write(0x41); }, "QZ_EStreamIsNotWritable");
    ExpectThrowsWithClassMessage<W>([&] { s.Write(buffer, 4); }, "QZ_EStreamIsNotWritable");
    ExpectThrowsWithClassMessage<M>([&] { s.Mark(3, 0); }, "QZ_EStreamIsNotMarkable");
    ExpectThrowsWithClassMessage<M>([&] { s.ClearMark(3); }, "QZ_EStreamIsNotMarkable");
    ExpectThrowsWithClassMessage<M>([&] { s.Rewind(3); }, "QZ_EStreamIsNotMarkable");
    ExpectThrowsWithClassMessage<S>([&] { s.Position(); }, "QZ_EStreamIsNotSeekable");
    ExpectThrowsWithClassMessage<S>([&] { s.Seek(0); }, "QZ_EStreamIsNotSeekable");
}

TEST(StreamInterface, ClassObjectIsAnInterfaceAnsweringItsNames) {
    QZ_TClass const* cls = QZ_IStream::QZ_ClassObject();
    ASSERT_NE(cls, nullptr);
    EXPECT_STREQ(cls->Name(), "QZ_IStream");
    EXPECT_TRUE(cls->IsInterface());
    EXPECT_TRUE(cls->Implements("QZ_IInterface"));
    TBareStream stream;
    QZ_IStream& face = stream;
    // The interface is a virtual base and may lie at another address than the whole object, so the
    // cast must give the address of that part.
    EXPECT_EQ(face.QZ_Cast("QZ_IStream"), static_cast<void*>(&face));
    EXPECT_EQ(face.QZ_Cast("QZ_IInterface"),
              static_cast<void*>(static_cast<QZ_IInterface*>(&stream)));
    EXPECT_TRUE(stream.HasInterface("QZ_IStream"));
}

// A leaf of the stream family packs its parent chain as nested class sections.
TEST(StreamInterface, PackedStreamExceptionNestsItsClassLevels) {
    QZ_TMemoryStream memory;
    QZ_TDataStream data(memory);
    QZ_EStreamEndReached e;
    data << static_cast<QZ_IPackable const&>(e);
    std::string const bytes(reinterpret_cast<char const*>(memory.Data()), memory.Size());
    // The explicit count of 5 keeps the zero bytes, at which a plain literal would end. The fifth
    // byte of each prefix is the length of the name after it: 0x14 is 20 for QZ_EStreamEndReached,
    // 0x13 is 19 and 0x0D is 13.
    std::string const head = std::string("\x0D\x00\x00\x00\x14", 5) + "QZ_EStreamEndReached" +
                             std::string("\x0E\x00\x00\x00\x13", 5) + "QZ_EStreamException" +
                             std::string("\x0E\x00\x00\x00\x0D", 5) + "QZ_EException";
    // The head is 67 bytes, so at least 70 are required. On shorter data the subtraction of 3
    // below could wrap.
    ASSERT_GE(bytes.size(), head.size() + 3);
    EXPECT_EQ(bytes.substr(0, head.size()), head);
    EXPECT_EQ(bytes.substr(bytes.size() - 3), std::string("\xFF\xFF\xFF"));

    memory.Seek(0);
    // The extracted object belongs to the test, which deletes it. Available must then be 0, so the
    // closing bytes have been consumed too.
    QZ_IPackable* back = data.Extract(true);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->ClassName(), "QZ_EStreamEndReached");
    EXPECT_EQ(memory.Available(), 0u);
    delete back;
}
