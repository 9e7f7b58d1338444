/*
 * Checks a stream that reads several member streams one after the other as if they were one. The
 * members are in-memory streams held by shared pointers, so a read through the sequence moves the
 * member's own position, and a copy of the sequence sees that movement too. The tests follow this
 * shared state through single-byte, exact and ranged reads, skipping, closing, copying and
 * assignment. Running out of data is reported by QZ_EStreamEndReached, except where a ranged read
 * may return fewer bytes or Skip returns false.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qz_exceptions.h"
#include "qz_tmemorystream.h"
#include "qz_tsequenceinputstream.h"

namespace {

using List = QZ_TSequenceInputStream::StreamList;

// Seek(0) puts the position back to the first byte, so that reads deliver what has just been
// written.
std::shared_ptr<QZ_IStream> Member(std::string const& bytes) {
    auto memory = std::make_shared<QZ_TMemoryStream>();
    memory->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    memory->Seek(0);
    return memory;
}

// The exception is the only way out of the loop, so a sequence that never reports its end would
// hang here.
std::string ReadAll(QZ_TSequenceInputStream& sequence) {
    std::string out;
    for (;;) {
        try {
            out.push_back(static_cast<char>(sequence.Read()));
        } catch (QZ_EStreamEndReached const&) {
            return out;
        }
    }
}

TEST(SequenceInputStream, EmptySequence) {
    QZ_TSequenceInputStream sequence;
    unsigned char byte = 0;
    EXPECT_EQ(sequence.Available(), 0u);
    EXPECT_THROW(sequence.Read(), QZ_EStreamEndReached);
    // A minimum of 0 is met without any data, so even the empty sequence returns 0; a minimum of 1
    // cannot be met and throws.
    EXPECT_EQ(sequence.Read(&byte, 0, 0), 0u);
    EXPECT_THROW(sequence.Read(&byte, 0, 1), QZ_EStreamEndReached);
    EXPECT_TRUE(sequence.Skip(0));
    EXPECT_FALSE(sequence.Skip(1));
    EXPECT_THROW(sequence.GetCurrentStream(), QZ_EStreamEndReached);
    EXPECT_THROW(sequence.NextStream(), QZ_EStreamEndReached);
}

TEST(SequenceInputStream, SingleByteReadsPassOverAnEmptyMember) {
    QZ_TSequenceInputStream sequence(List{Member("abc"), Member(""), Member("defg")});
    EXPECT_EQ(sequence.Available(), 7u);
    EXPECT_EQ(ReadAll(sequence), "abcdefg");
    EXPECT_THROW(sequence.Read(), QZ_EStreamEndReached);
}

TEST(SequenceInputStream, ExactReadAcrossMembers) {
    auto first = Member("abc");
    auto second = Member("defg");
    QZ_TSequenceInputStream sequence(List{first, second});
    unsigned char five[5];
    // Takes all of "abc" and then "de" from the second member, which leaves "fg".
    sequence.Read(five, 5);
    EXPECT_EQ(std::string(five, five + 5), "abcde");
    EXPECT_EQ(sequence.Available(), 2u);
    EXPECT_EQ(second->Available(), 2u);  // the members themselves moved
    EXPECT_EQ(sequence.GetCurrentStream(), second);
    EXPECT_THROW(sequence.Read(five, 3), QZ_EStreamEndReached);  // the two on the way are gone
    EXPECT_EQ(sequence.Available(), 0u);
}

TEST(SequenceInputStream, RangedReadsStopAtAMemberBoundary) {
    QZ_TSequenceInputStream sequence(List{Member("abc"), Member("defg")});
    unsigned char out[10];
    EXPECT_EQ(sequence.Read(out, 0, 10), 3u);  // what the current member has
    EXPECT_EQ(sequence.Read(out, 0, 10), 0u);  // exhausted: moves on, delivers nothing
    EXPECT_EQ(sequence.Read(out, 0, 10), 4u);
    EXPECT_EQ(out[3], 'g');

    QZ_TSequenceInputStream again(List{Member("abc"), Member("defg")});
    // The first member gives 3 bytes, below the minimum of 4, so the read continues into the
    // second and takes all 4 of its bytes: 7 in total, still under the maximum of 10.
    EXPECT_EQ(again.Read(out, 4, 10), 7u);  // min not reached in the first: goes on, up to max
    EXPECT_THROW(again.Read(out, 1, 10), QZ_EStreamEndReached);
}

TEST(SequenceInputStream, SkipAcrossMembersOrNotAtAll) {
    QZ_TSequenceInputStream sequence(List{Member("abc"), Member("defg")});
    // 8 is one more than the 3 + 4 bytes available, and the refusal must come before any member is
    // moved.
    EXPECT_FALSE(sequence.Skip(8));
    EXPECT_EQ(sequence.Available(), 7u);  // nothing moved
    // Passes over "abc" and "de", so 'f' is next.
    EXPECT_TRUE(sequence.Skip(5));
    EXPECT_EQ(sequence.Read(), 'f');
}

TEST(SequenceInputStream, WritingMarksAndPositionsAreNotSupported) {
    QZ_TSequenceInputStream sequence(List{Member("abc")});
    EXPECT_TRUE(sequence.Readable());
    EXPECT_FALSE(sequence.Writable());
    EXPECT_FALSE(sequence.Markable());
    EXPECT_FALSE(sequence.Seekable());
    EXPECT_THROW(sequence.Write('x'), QZ_EStreamIsNotWritable);
    EXPECT_THROW(sequence.Position(), QZ_EStreamIsNotSeekable);
    EXPECT_THROW(sequence.Mark(0, 0), QZ_EStreamIsNotMarkable);
}

TEST(SequenceInputStream, CloseLeavesMembersOpen) {
    auto member = Member("abc");
    QZ_TSequenceInputStream sequence(List{member});
    EXPECT_TRUE(sequence.Close());
    EXPECT_TRUE(sequence.Flush());
    // Reading the member directly also moves the sequence, which therefore continues with 'b'.
    EXPECT_EQ(member->Read(), 'a');
    EXPECT_EQ(sequence.Read(), 'b');
}

TEST(SequenceInputStream, CopyGoesOnFromTheSamePlaceAssignmentStartsAgain) {
    QZ_TSequenceInputStream sequence(List{Member("a"), Member("b"), Member("cd")});
    sequence.Read();
    sequence.Read();
    sequence.NextStream();  // two members used
    QZ_TSequenceInputStream copy(sequence);
    EXPECT_EQ(copy.Read(), 'c');  // the shared third member
    EXPECT_EQ(sequence.Read(), 'd');

    auto first = Member("xy");
    QZ_TSequenceInputStream other(List{first, Member("z")});
    other.Read();
    // Assignment goes back to the first member but does not rewind it: other has already read 'x'
    // from it, so the copy delivers "yz" and not "xyz".
    copy = other;
    EXPECT_EQ(copy.GetCurrentStream(), first);
    EXPECT_EQ(ReadAll(copy), "yz");
    copy = List{Member("new")};
    EXPECT_EQ(ReadAll(copy), "new");
}

}  // namespace
