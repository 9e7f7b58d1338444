// One mounted volume: its kind, whether it is present, size and free space, name, a serial
// text and its file system, looked up by volume name or by a local file URL. Packable without a
// class code (it travels by its type id) and with a multi-line text form.
#ifndef QZ_TVOLUMEINFO_H
#define QZ_TVOLUMEINFO_H

#include <cstdint>

#include "qz_ihumanreadable.h"
#include "qz_ipackable.h"
#include "qz_tobject.h"
#include "qz_tstring.h"

class QZ_TURL;

class QZ_TVolumeInfo : public QZ_TObject,
                       public virtual QZ_IPackable,
                       public virtual QZ_IHumanReadable {
    QZ_CLASS(QZ_TVolumeInfo)

    // Types; the words are the tokens of the text form.
    enum : std::uint32_t { kUnknown = 0, kFixed = 1, kRemovable = 2, kNetwork = 3 };
    // States: every code other than kLoaded is written as "EJECTED".
    enum : std::uint32_t { kLoaded = 0, kEjected = 1 };

    // UNKNOWN, EJECTED, no sizes, empty strings.
    QZ_TVolumeInfo();
    explicit QZ_TVolumeInfo(QZ_TURL const& url);
    explicit QZ_TVolumeInfo(QZ_TString const& name);
    QZ_TVolumeInfo(QZ_TVolumeInfo const& other);
    ~QZ_TVolumeInfo() override;

    using QZ_IPackable::operator=;
    // The volume of the URL's local path; a URL that names nothing local gives the fresh values.
    virtual QZ_TVolumeInfo& operator=(QZ_TURL const& url);
    // The first volume whose name equals the text (cut before a ":" after its first character)
    // ignoring case; no match gives the fresh values. Never throws.
    virtual QZ_TVolumeInfo& operator=(QZ_TString const& name);
    virtual QZ_TVolumeInfo& operator=(QZ_TVolumeInfo const& other);
    // All fields but the free space.
    virtual bool operator==(QZ_TVolumeInfo const& other) const;
    virtual std::uint32_t Type() const;
    virtual std::uint32_t State() const;
    virtual double Size() const;
    virtual double Available() const;
    virtual QZ_TString const& Name() const;
    virtual QZ_TString const& Serial() const;
    virtual QZ_TString const& FileSystem() const;

    void QZ_Pack(QZ_IPacking& sink) const override;
    void QZ_Unpack(QZ_IUnpacking& source) override;
    QZ_IPackable* QZ_Clone(void* context) const override;
    bool QZ_IsIdent(QZ_IPackable const& other) const override;
    void WriteTo(QZ_THumanReadableStream& stream) const override;
    bool ReadFrom(QZ_THumanReadableStream& stream) override;

  private:
    void Reset();

    std::uint32_t mType = kUnknown;
    std::uint32_t mState = kEjected;
    double mSize = 0;
    double mAvailable = 0;
    QZ_TString mName;
    QZ_TString mSerial;
    QZ_TString mFileSystem;
};

#endif
