// A read-only stream that presents a list of streams as one: it reads the first member until it
// has nothing left, then the next, and so on. The members are shared with whoever else holds
// them, and reading through the sequence moves the members themselves.
//
// A member counts as finished as soon as its Available() answers 0, so the sequence suits
// members whose Available() is exactly what is left (memory and block streams); a member that
// only has nothing yet is passed over. Not writable, markable or seekable.
#ifndef QZ_TSEQUENCEINPUTSTREAM_H
#define QZ_TSEQUENCEINPUTSTREAM_H

#include <cstdint>
#include <list>
#include <memory>

#include "qz_istream.h"
#include "qz_tobject.h"

class QZ_TSequenceInputStream : public QZ_TObject, public virtual QZ_IStream {
    QZ_CLASS(QZ_TSequenceInputStream)

    using StreamList = std::list<std::shared_ptr<QZ_IStream>>;

    QZ_TSequenceInputStream();
    explicit QZ_TSequenceInputStream(StreamList const& streams);
    // The copy goes on from the member in the same place as the source's current one.
    QZ_TSequenceInputStream(QZ_TSequenceInputStream const& other);
    ~QZ_TSequenceInputStream() override;

    // Both assignments start again at the first member.
    virtual QZ_TSequenceInputStream& operator=(QZ_TSequenceInputStream const& other);
    virtual QZ_TSequenceInputStream& operator=(StreamList const& streams);

    // The members stay open: both do nothing and answer true.
    bool Close() override;
    bool Flush() override;
    bool Readable() const override;
    bool Markable() const override;
    bool Seekable() const override;
    // The sum over the current member and every later one.
    std::uint32_t Available() const override;
    // True when every member left answers exactly.
    bool AvailableIsExact() const override;
    unsigned char Read() override;
    QZ_IStream& Read(void* buffer, std::uint32_t count) override;
    // With min 0 delivers what the current member has, or moves to the next member and returns 0.
    std::uint32_t Read(void* buffer, std::uint32_t min, std::uint32_t max) override;
    // False, and nothing moves, when fewer than count bytes are left in all members together.
    bool Skip(std::uint32_t count) override;

    // QZ_EStreamEndReached when every member is used.
    std::shared_ptr<QZ_IStream> GetCurrentStream() const;
    void NextStream();

  private:
    StreamList mStreams;
    StreamList::iterator mCurrent;
};

#endif
