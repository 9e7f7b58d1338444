/*
 * Keeps a group of sockets as descriptor bits and uses select to wait until one of them can be
 * read or reports an exceptional condition. Members, their upper bound and the results of the last
 * wait share one heap record owned by the set object. Adding, removing and merging change the
 * members and the bound, while Wait copies the members into two result sets that select then
 * narrows down. The queries only test bits, so readiness answers describe the last Wait and not
 * the present state of a socket.
 */
#include "qz_tsocketset.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "qz_exceptions.h"
#include "qz_tclass.h"
#include "qz_tsocket.h"

namespace {
// The socket family has one source file for the exceptions it sends to peers.
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tsocket";

constexpr int kLimit = FD_SETSIZE;

SocketSet_TInfo* AsRecord(void* record) {
    return static_cast<SocketSet_TInfo*>(record);
}

SocketSet_TInfo* NewRecord() {
    auto* record = new SocketSet_TInfo;
    std::memset(record, 0, sizeof *record);
    return record;
}

// FD_SET, FD_CLR and FD_ISSET are undefined outside 0 to FD_SETSIZE - 1, so other descriptors have
// to be stopped here. Add and Remove then do nothing, and Found answers false.
bool Fits(int descriptor) {
    return descriptor >= 0 && descriptor < kLimit;
}

void Add(SocketSet_TInfo& record, int descriptor) {
    if (!Fits(descriptor)) {
        return;
    }
    FD_SET(descriptor, &record.members);
    // The count is the highest member plus one, the bound select expects. Adding 5 to an empty set
    // gives 6, and adding 3 afterwards leaves it at 6.
    if (record.count < static_cast<std::uint32_t>(descriptor) + 1) {
        record.count = static_cast<std::uint32_t>(descriptor) + 1;
    }
}

// Walks down from the old bound to the highest member left. With members 3 and 7 the count is 8;
// once 7 is cleared it falls to 4, and an emptied set ends at 0.
void ShrinkCount(SocketSet_TInfo& record) {
    while (record.count != 0 && !FD_ISSET(static_cast<int>(record.count) - 1, &record.members)) {
        --record.count;
    }
}

void Remove(SocketSet_TInfo& record, int descriptor) {
    if (!Fits(descriptor)) {
        return;
    }
    FD_CLR(descriptor, &record.members);
    ShrinkCount(record);
}

// Subtracting a set from itself works too, because the count that bounds the loop is lowered only
// after the loop.
void RemoveSet(SocketSet_TInfo& record, SocketSet_TInfo const& other) {
    for (std::uint32_t d = 0; d < other.count; ++d) {
        if (FD_ISSET(static_cast<int>(d), &other.members)) {
            FD_CLR(static_cast<int>(d), &record.members);
        }
    }
    ShrinkCount(record);
}

// Members and count of the source; empty results.
void Assign(SocketSet_TInfo& record, SocketSet_TInfo const& from) {
    std::memset(&record, 0, sizeof record);
    QZ_AddSocketSetToSocketSet(&record, const_cast<SocketSet_TInfo*>(&from));
}

bool Found(fd_set const& set, int descriptor) {
    return Fits(descriptor) && FD_ISSET(descriptor, &set);
}

}  // namespace

// Merges members and count only; the result sets of both records stay as they were. The pointers
// are cast unchecked, so both must point to SocketSet_TInfo records.
void QZ_AddSocketSetToSocketSet(void* into, void* from) {
    SocketSet_TInfo& target = *AsRecord(into);
    SocketSet_TInfo const& source = *AsRecord(from);
    for (std::uint32_t d = 0; d < source.count; ++d) {
        if (FD_ISSET(static_cast<int>(d), &source.members)) {
            FD_SET(static_cast<int>(d), &target.members);
        }
    }
    if (target.count < source.count) {
        target.count = source.count;
    }
}

QZ_IMPLEMENT_CLASS(QZ_TSocketSet, QZ_TObject)

QZ_TSocketSet::QZ_TSocketSet() : mRecord(NewRecord()) {}

QZ_TSocketSet::QZ_TSocketSet(QZ_TSocket const& socket) : mRecord(NewRecord()) {
    Add(*mRecord, socket.FileDescriptor());
}

QZ_TSocketSet::QZ_TSocketSet(QZ_TSocketSet const& other)
    : QZ_IInterface(), QZ_TObject(), mRecord(NewRecord()) {
    Assign(*mRecord, *other.mRecord);
}

// Takes over the record, which the destructor deletes, so it must come from new and have no other
// owner.
QZ_TSocketSet::QZ_TSocketSet(void* record) : mRecord(AsRecord(record)) {}

QZ_TSocketSet::~QZ_TSocketSet() {
    delete mRecord;
}

QZ_TSocketSet QZ_TSocketSet::operator+(QZ_TSocket const& socket) const {
    QZ_TSocketSet result(*this);
    result += socket;
    return result;
}

QZ_TSocketSet QZ_TSocketSet::operator-(QZ_TSocket const& socket) const {
    QZ_TSocketSet result(*this);
    result -= socket;
    return result;
}

QZ_TSocketSet QZ_TSocketSet::operator+(QZ_TSocketSet const& other) const {
    QZ_TSocketSet result(*this);
    result += other;
    return result;
}

QZ_TSocketSet QZ_TSocketSet::operator-(QZ_TSocketSet const& other) const {
    QZ_TSocketSet result(*this);
    result -= other;
    return result;
}

// Clearing the whole record also drops the results of an earlier Wait.
QZ_TSocketSet& QZ_TSocketSet::operator=(QZ_TSocket const& socket) {
    std::memset(mRecord, 0, sizeof *mRecord);
    Add(*mRecord, socket.FileDescriptor());
    return *this;
}

QZ_TSocketSet& QZ_TSocketSet::operator=(QZ_TSocketSet const& other) {
    if (&other != this) {
        Assign(*mRecord, *other.mRecord);
    }
    return *this;
}

QZ_TSocketSet& QZ_TSocketSet::operator+=(QZ_TSocket const& socket) {
    Add(*mRecord, socket.FileDescriptor());
    return *this;
}

QZ_TSocketSet& QZ_TSocketSet::operator-=(QZ_TSocket const& socket) {
    Remove(*mRecord, socket.FileDescriptor());
    return *this;
}

QZ_TSocketSet& QZ_TSocketSet::operator+=(QZ_TSocketSet const& other) {
    QZ_AddSocketSetToSocketSet(mRecord, other.mRecord);
    return *this;
}

QZ_TSocketSet& QZ_TSocketSet::operator-=(QZ_TSocketSet const& other) {
    RemoveSet(*mRecord, *other.mRecord);
    return *this;
}

QZ_TSocketSet& QZ_TSocketSet::Reset() {
    FD_ZERO(&mRecord->readable);
    FD_ZERO(&mRecord->excepted);
    return *this;
}

// A negative time waits without limit and zero only polls. Returns false when the time runs out.
bool QZ_TSocketSet::Wait(int ms) {
    using Clock = std::chrono::steady_clock;
    auto const deadline = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        // select overwrites the sets it is given, so each attempt has to start from the members
        // again.
        mRecord->readable = mRecord->members;
        mRecord->excepted = mRecord->members;
        timeval limit{};
        timeval* timeOut = nullptr;
        if (ms >= 0) {
            // The time left is taken from the fixed deadline, so repeated signals cannot prolong
            // the wait. With 1500000 microseconds left, the limit is 1 second and 500000
            // microseconds.
            auto const left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            auto const micros = left.count() > 0 ? left.count() : 0;
            limit.tv_sec = static_cast<time_t>(micros / 1000000);
            limit.tv_usec = static_cast<suseconds_t>(micros % 1000000);
            timeOut = &limit;
        }
        int const found = ::select(static_cast<int>(mRecord->count), &mRecord->readable, nullptr,
                                   &mRecord->excepted, timeOut);
        if (found >= 0) {
            return found > 0;
        }
        // An interrupting signal leads to another attempt. Other errors clear the result sets
        // first, since they still hold the copied members and would make every member look ready.
        if (errno != EINTR) {
            Reset();
            QZ_THROW(QZ_ECouldNotListenOnSocket);
        }
    }
}

bool QZ_TSocketSet::Ready(QZ_TSocket const& socket) const {
    return Found(mRecord->readable, socket.FileDescriptor());
}

bool QZ_TSocketSet::HasFailed(QZ_TSocket const& socket) const {
    return Found(mRecord->excepted, socket.FileDescriptor());
}

bool QZ_TSocketSet::Contains(QZ_TSocket const& socket) const {
    return Found(mRecord->members, socket.FileDescriptor());
}
