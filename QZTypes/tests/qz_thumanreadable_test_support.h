// Streams and small classes shared by the human-readable format tests.
#ifndef QZ_THUMANREADABLE_TEST_SUPPORT_H
#define QZ_THUMANREADABLE_TEST_SUPPORT_H

#include <memory>
#include <string>

#include "qz_ihumanreadable.h"
#include "qz_ipackable.h"
#include "qz_ipacking.h"
#include "qz_tclass.h"
#include "qz_thumanreadablestream.h"
#include "qz_tmemorystream.h"
#include "qz_tobject.h"
#include "qz_tstring.h"

namespace hrtest {

// A human-readable stream writing into memory.
class Output {
  public:
    Output() : mStream(mMemory) {}
    QZ_THumanReadableStream& operator*() { return mStream; }
    QZ_THumanReadableStream* operator->() { return &mStream; }
    std::string Text() const {
        return std::string(reinterpret_cast<char const*>(mMemory.Data()), mMemory.Size());
    }

  private:
    QZ_TMemoryStream mMemory;
    QZ_THumanReadableStream mStream;
};

// A human-readable stream reading the given text.
class Input {
  public:
    explicit Input(std::string const& text) {
        mMemory.Write(text.data(), static_cast<std::uint32_t>(text.size()));
        mMemory.Seek(0);
        mStream = mMemory;
    }
    QZ_THumanReadableStream& operator*() { return mStream; }
    QZ_THumanReadableStream* operator->() { return &mStream; }
    // The next byte, or -1 at the end of the data.
    int Next() {
        try {
            return mStream.Read();
        } catch (...) {
            return -1;
        }
    }

  private:
    QZ_TMemoryStream mMemory;
    QZ_THumanReadableStream mStream;
};

// Reads one value and hands it out as an owned object.
inline std::unique_ptr<QZ_IInterface> Extract(std::string const& text) {
    Input in(text);
    return std::unique_ptr<QZ_IInterface>(in->Extract());
}

}  // namespace hrtest

// An integer with an optional nested node: a class with a text form, multi-line or not.
class HRTestNode : public QZ_TObject,
                   public virtual QZ_IPackable,
                   public virtual QZ_IHumanReadable {
    QZ_CLASS(HRTestNode)

    HRTestNode() = default;
    explicit HRTestNode(int value, HRTestNode* child = nullptr, bool multiLine = true)
        : mValue(value), mChild(child), mMultiLine(multiLine) {}
    HRTestNode(HRTestNode const&) = delete;
    HRTestNode& operator=(HRTestNode const&) = delete;
    ~HRTestNode() override { delete mChild; }

    void QZ_Pack(QZ_IPacking& sink) const override { sink << mValue; }
    void QZ_Unpack(QZ_IUnpacking& source) override { source >> mValue; }
    QZ_IPackable* QZ_Clone(void*) const override { return new HRTestNode(mValue); }
    bool QZ_IsIdent(QZ_IPackable const& other) const override {
        auto const* node = QZ_CastTo<HRTestNode>(&other);
        return node != nullptr && node->mValue == mValue;
    }

    bool QZ_HRMultiLine() const override { return mMultiLine; }
    void WriteTo(QZ_THumanReadableStream& stream) const override {
        stream << mValue;
        if (mChild != nullptr) {
            stream << cr << *mChild;
        }
    }
    bool ReadFrom(QZ_THumanReadableStream& stream) override {
        stream >> mValue;
        stream.ReadSpan(QZ_THumanReadableStream::sWhiteSpace);
        unsigned char const b = stream.Read();
        stream.Unread(b);
        if (b != '}') {
            QZ_IInterface* child = stream.Extract();
            mChild = QZ_CastTo<HRTestNode>(child);
            if (mChild == nullptr) {
                delete child;
                stream.SyntaxError();
            }
        }
        return false;
    }

    int Depth() const { return 1 + (mChild != nullptr ? mChild->Depth() : 0); }

    int mValue = 0;
    HRTestNode* mChild = nullptr;
    bool mMultiLine = true;
};
// Each test program that uses it implements it once:
#define QZ_IMPLEMENT_HRTESTNODE() \
    QZ_IMPLEMENT_CLASS(HRTestNode, QZ_TObject, QZ_IPackable, QZ_IHumanReadable)

#endif
