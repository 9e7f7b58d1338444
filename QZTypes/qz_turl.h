// The library's URL value: protocol "://" [user [":" password] "@"] host [":" port] "/" path
// ["?" params], held as seven parts. All parts but params are kept decoded; params keeps its
// percent escapes exactly as written. The path is kept simplified (no empty, "." or ".."
// segment) whenever it is set through SetPath, which every parsing constructor uses; Child
// without simplification, the base-and-relative constructor and SetExtension may store other
// forms.
//
// The grammar, the percent coding and the packed form are a contract between processes: the
// launcher and the agent parse each other's texts, and the sync engine packs URLs. They are
// documented where they are implemented (Private/Source/qz_turl.cpp).
//
// Not safe for concurrent use of one object (its strings fill caches inside const calls).
#ifndef QZ_TURL_H
#define QZ_TURL_H

#include <cstdint>
#include <cstdio>
#include <iosfwd>

#include "qz_ihumanreadable.h"
#include "qz_ipackable.h"
#include "qz_iprintable.h"
#include "qz_tobject.h"
#include "qz_tstring.h"

class QZ_TDict;
class QZ_THumanReadableStream;

class QZ_TURL : public QZ_TObject,
                public virtual QZ_IHashable,
                public virtual QZ_IPrintable,
                public virtual QZ_IScanable,
                public virtual QZ_IHumanReadable {
    QZ_CLASS(QZ_TURL)

    // Registers packing code 67 and fills the caches of the shared "/" string.
    static bool QZ_Initialize();
    static constexpr unsigned char kPackCode = 67;

    // ---- Construction ------------------------------------------------------------------------
    QZ_TURL();
    QZ_TURL(QZ_TURL const& other);
    QZ_TURL(QZ_TURL&& other) noexcept;
    // operator=(text): parsed with decoding.
    explicit QZ_TURL(QZ_TString const& text);
    // A copy of base with the relative reference applied segment by segment.
    QZ_TURL(QZ_TURL const& base, QZ_TString const& relative);
    // The parts as given, nothing decoded; the path is simplified, params may not hold "/".
    QZ_TURL(QZ_TString const& protocol, QZ_TString const& host, QZ_TString const& path,
            QZ_TString const& params = QZ_TString::sEmpty, unsigned int port = 0,
            QZ_TString const& user = QZ_TString::sEmpty,
            QZ_TString const& password = QZ_TString::sEmpty);
    ~QZ_TURL() override;

    // Parses without decoding: the parts keep their percent escapes.
    static QZ_TURL FromString(QZ_TString const& text);

    // ---- Virtual operations, in the class's slot order ----------------------------------------
    using QZ_IPackable::operator=;
    // Parses with decoding. A grammar or decoding failure leaves the URL unchanged; a path that
    // climbs above the top throws after params, protocol, host and port were replaced.
    virtual QZ_TURL& operator=(QZ_TString const& text);
    virtual QZ_TURL& operator=(QZ_TURL const& other);
    virtual QZ_TURL& operator=(QZ_TURL&& other) noexcept;
    // Adds the "SN" and "VOLUME" parameters when the URL lies on a removable volume.
    virtual QZ_TURL& AddVolumeInfo();
    // ToString(true).
    virtual operator QZ_TString() const;

    virtual QZ_TString const& Protocol() const;
    virtual QZ_TString const& User() const;
    virtual QZ_TString const& Password() const;
    virtual QZ_TString const& Host() const;
    virtual unsigned int Port() const;
    virtual QZ_TString const& Path() const;
    virtual QZ_TString const& Params() const;
    // The decoded parameters: QZ_TString keys, values holding a QZ_TString, or an empty value
    // for a parameter written without "=".
    virtual QZ_TDict ParamDict() const;
    // The decoded value of the first parameter of that exact name; QZ_EURLParameterNotSet
    // (data: the name) when there is none.
    virtual QZ_TString Param(QZ_TString const& name) const;
    virtual bool GetParam(QZ_TString const& name, QZ_TString& value) const;

    virtual QZ_TURL& SetProtocol(QZ_TString const& protocol);
    virtual QZ_TURL& SetUser(QZ_TString const& user);
    virtual QZ_TURL& SetPassword(QZ_TString const& password);
    virtual QZ_TURL& SetHost(QZ_TString const& host);
    virtual QZ_TURL& SetPort(unsigned int port);
    virtual QZ_TURL& SetPath(QZ_TString const& path);
    virtual QZ_TURL& SetParams(QZ_TString const& params);
    // Params rebuilt in the dictionary's iteration order, names and values encoded.
    virtual QZ_TURL& SetParamDict(QZ_TDict const& dict);
    virtual QZ_TURL& SetParam(QZ_TString const& name, QZ_TString const& value);

    virtual QZ_TURL Parent() const;
    virtual QZ_TURL Child(QZ_TString const& name, bool simplify) const;
    // The reference that leads from this URL, taken as a directory, to other.
    virtual QZ_TString Relative(QZ_TURL const& other) const;
    virtual bool IsAncestorOf(QZ_TURL const& other, bool anyProtocol = false) const;
    virtual bool IsDescendantOf(QZ_TURL const& other, bool anyProtocol = false) const;
    virtual QZ_TString PathName() const;
    virtual QZ_TString FileName() const;
    virtual QZ_TString FilePart() const;
    virtual QZ_TString Extension() const;
    virtual QZ_TURL& SetPathName(QZ_TString const& directory);
    virtual QZ_TURL& SetFileName(QZ_TString const& name);
    virtual QZ_TURL& SetFilePart(QZ_TString const& part);
    virtual QZ_TURL& SetExtension(QZ_TString const& extension);
    // The local path of a "file" URL; QZ_ENotALocalURL when it names nothing reachable here.
    virtual QZ_TString LocalName() const;

    virtual QZ_TString ToString(bool encode = true) const;
    // Parent().
    virtual QZ_TURL operator*() const;
    // Child(name, true).
    virtual QZ_TURL operator+(QZ_TString const& name) const;
    // Protocol, host and the first path segment compare ignoring case, the rest exactly.
    virtual bool operator==(QZ_TURL const& other) const;

    // ToString(true) with the password shown as "***".
    std::ostream& PrintOn(std::ostream& out) const override;
    // Reads up to a newline and assigns the text.
    void ScanFrom(std::istream& in) override;
    virtual void ScanFrom(std::istream& in, QZ_TString const& delimiters);
    virtual unsigned int Read(std::FILE* file, QZ_TString const& delimiters);

    void QZ_Pack(QZ_IPacking& sink) const override;
    void QZ_Unpack(QZ_IUnpacking& source) override;
    QZ_IPackable* QZ_Clone(void* context) const override;
    QZ_IPackable* QZ_Move(void* context) override;
    bool QZ_IsIdent(QZ_IPackable const& other) const override;
    std::uint32_t QZ_HashValue(std::uint32_t seed) const override;
    void WriteTo(QZ_THumanReadableStream& stream) const override;
    bool ReadFrom(QZ_THumanReadableStream& stream) override;
    bool QZ_HRMultiLine() const override;

    // ---- Coding ------------------------------------------------------------------------------
    // UTF-8 bytes outside "*-./0-9@A-Z_a-z" as %XX (upper-case digits).
    static QZ_TString HexEncode(QZ_TString const& text);
    // The same without "/" in the kept set.
    static QZ_TString HexEncodeParams(QZ_TString const& text);
    // %XX escapes and "+" as a space; throws QZ_EIllegalURLEncoding on a unit outside
    // "*-./0-9@A-Z_a-z?" (":", "=", "&", "~", blanks, non-ASCII ...). A %00 ends the text.
    static QZ_TString HexDecode(QZ_TString const& text);
    // True when every unit is "+", "=", "?" or kept by HexEncode.
    static bool IsLegal(QZ_TString const& text);

    // ---- Local paths and public URLs ---------------------------------------------------------
    // The "file" URL of a local path: on a mounted network volume the server and share path,
    // inside a directory this machine shares the host name and share name, else an empty host.
    static QZ_TURL LocalToURL(QZ_TString const& path);
    // The public https URL of a file, cvresource or https URL on serverHost.
    static QZ_TURL ToPublicURL(QZ_TURL const& url, QZ_TString const& serverHost);

  private:
    QZ_TString mProtocol;
    QZ_TString mUser;
    QZ_TString mPassword;
    QZ_TString mHost;
    unsigned int mPort = 0;
    QZ_TString mPath;
    QZ_TString mParams;
};

// Splits text by the URL grammar. Callers pass empty strings; user and password are written
// only when the text has a user part. Nothing is written when the grammar or decoding fails.
void ParseURL(QZ_TString const& text, bool decode, QZ_TString& protocol, QZ_TString& host,
              unsigned int& port, QZ_TString& user, QZ_TString& password, QZ_TString& path,
              QZ_TString& params);

// Drops empty and "." segments and resolves ".."; QZ_EURLTopReached when ".." climbs above the
// top.
QZ_TString SimplifyPath(QZ_TString const& path);

std::ostream& operator<<(std::ostream& out, QZ_TURL const& url);

#endif
