#include "qz_tsequenceinputstream.h"

#include <algorithm>
#include <iterator>

#include "qz_exceptions.h"
#include "qz_tclass.h"

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tsequenceinputstream";
}  // namespace

QZ_IMPLEMENT_CLASS(QZ_TSequenceInputStream, QZ_TObject, QZ_IStream)

QZ_TSequenceInputStream::QZ_TSequenceInputStream() : mCurrent(mStreams.end()) {}

QZ_TSequenceInputStream::QZ_TSequenceInputStream(StreamList const& streams)
    : mStreams(streams), mCurrent(mStreams.begin()) {}

QZ_TSequenceInputStream::QZ_TSequenceInputStream(QZ_TSequenceInputStream const& other)
    : QZ_IInterface(), QZ_IStream(), QZ_TObject(), mStreams(other.mStreams) {
    auto const place =
        std::distance(other.mStreams.begin(), StreamList::const_iterator(other.mCurrent));
    mCurrent = std::next(mStreams.begin(), place);
}

QZ_TSequenceInputStream::~QZ_TSequenceInputStream() = default;

QZ_TSequenceInputStream& QZ_TSequenceInputStream::operator=(QZ_TSequenceInputStream const& other) {
    if (&other != this) {
        *this = other.mStreams;
    }
    return *this;
}

QZ_TSequenceInputStream& QZ_TSequenceInputStream::operator=(StreamList const& streams) {
    if (&streams != &mStreams) {
        mStreams = streams;
    }
    mCurrent = mStreams.begin();
    return *this;
}

bool QZ_TSequenceInputStream::Close() {
    return true;
}

bool QZ_TSequenceInputStream::Flush() {
    return true;
}

bool QZ_TSequenceInputStream::Readable() const {
    return true;
}

bool QZ_TSequenceInputStream::Markable() const {
    return false;
}

bool QZ_TSequenceInputStream::Seekable() const {
    return false;
}

namespace {

// Summed wide, so members holding more than 4 GiB together cannot wrap the total into a small
// count.
std::uint64_t Left(QZ_TSequenceInputStream::StreamList::const_iterator from,
                   QZ_TSequenceInputStream::StreamList::const_iterator end) {
    std::uint64_t sum = 0;
    for (; from != end; ++from) {
        sum += (*from)->Available();
    }
    return sum;
}

}  // namespace

std::uint32_t QZ_TSequenceInputStream::Available() const {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(Left(mCurrent, mStreams.end()), 0xFFFFFFFFu));
}

bool QZ_TSequenceInputStream::AvailableIsExact() const {
    return std::all_of(StreamList::const_iterator(mCurrent), mStreams.cend(),
                       [](auto const& member) { return member->AvailableIsExact(); });
}

std::shared_ptr<QZ_IStream> QZ_TSequenceInputStream::GetCurrentStream() const {
    if (mCurrent == mStreams.end()) {
        QZ_THROW(QZ_EStreamEndReached);
    }
    return *mCurrent;
}

void QZ_TSequenceInputStream::NextStream() {
    if (mCurrent == mStreams.end()) {
        QZ_THROW(QZ_EStreamEndReached);
    }
    ++mCurrent;
}

unsigned char QZ_TSequenceInputStream::Read() {
    for (;;) {
        if (mCurrent == mStreams.end()) {
            QZ_THROW(QZ_EStreamEndReached);
        }
        if ((*mCurrent)->Available() != 0) {
            return (*mCurrent)->Read();
        }
        NextStream();
    }
}

QZ_IStream& QZ_TSequenceInputStream::Read(void* buffer, std::uint32_t count) {
    Read(buffer, count, count);
    return *this;
}

std::uint32_t QZ_TSequenceInputStream::Read(void* buffer, std::uint32_t min, std::uint32_t max) {
    if (min == 0 && max == 0) {
        return 0;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    std::uint32_t delivered = 0;
    do {
        if (mCurrent == mStreams.end()) {
            QZ_THROW(QZ_EStreamEndReached);
        }
        std::uint32_t const available = (*mCurrent)->Available();
        if (available != 0) {
            std::uint32_t const take = std::min(available, max - delivered);
            (*mCurrent)->Read(out + delivered, take);
            delivered += take;
        } else {
            NextStream();
        }
    } while (delivered < min);
    return delivered;
}

bool QZ_TSequenceInputStream::Skip(std::uint32_t count) {
    if (count == 0) {
        return true;
    }
    if (Left(mCurrent, mStreams.end()) < count) {
        return false;
    }
    while (count != 0) {
        if (mCurrent == mStreams.end()) {
            QZ_THROW(QZ_EStreamEndReached);
        }
        std::uint32_t const available = (*mCurrent)->Available();
        if (available != 0) {
            std::uint32_t const step = std::min(available, count);
            // A member that promised more than it holds would otherwise be asked forever.
            if (!(*mCurrent)->Skip(step)) {
                QZ_THROW(QZ_EStreamEndReached);
            }
            count -= step;
        } else {
            NextStream();
        }
    }
    return true;
}
