// A user account: user id (the account name), domain, full name and description. Identity is
// the user id and the domain. Packable under class code 68, with the one-line text form
// "user@domain" (just "user" for an empty domain).
#ifndef QZ_TUSERINFO_H
#define QZ_TUSERINFO_H

#include <cstdint>
#include <iosfwd>

#include "qz_ihumanreadable.h"
#include "qz_ipackable.h"
#include "qz_iprintable.h"
#include "qz_tobject.h"
#include "qz_tstring.h"

class QZ_TUserInfo : public QZ_TObject,
                     public virtual QZ_IHashable,
                     public virtual QZ_IHumanReadable,
                     public virtual QZ_IPrintable {
    QZ_CLASS(QZ_TUserInfo)

    static constexpr unsigned char kPackCode = 68;
    // Registers packing code 68.
    static bool QZ_Initialize();

    QZ_TUserInfo();
    // From the password database and this machine's host name; an unknown id gives "nobody"
    // and "Undefined Account", an unreadable host name the domain "unknown-unix".
    explicit QZ_TUserInfo(unsigned int uid);
    // No lookup: full name and description stay empty.
    QZ_TUserInfo(QZ_TString const& userID, QZ_TString const& domain);
    QZ_TUserInfo(QZ_TUserInfo const& other);
    QZ_TUserInfo(QZ_TUserInfo&& other) noexcept;
    ~QZ_TUserInfo() override;

    // The login name of the process, in the domain "unknown-mac"; "nobody" without one.
    static QZ_TUserInfo CurrentUser();

    using QZ_IPackable::operator=;
    virtual QZ_TUserInfo& operator=(QZ_TUserInfo const& other);
    virtual QZ_TUserInfo& operator=(QZ_TUserInfo&& other) noexcept;
    // For an empty domain: "Undefined Account" as full name and description, domain
    // "unknown-unix". Otherwise nothing.
    virtual QZ_TUserInfo& GetMoreInfo();
    virtual QZ_TString const& UserID() const;
    virtual QZ_TString const& Domain() const;
    virtual QZ_TString const& FullName() const;
    virtual QZ_TString const& Description() const;
    // User id and domain, with case.
    virtual bool operator==(QZ_TUserInfo const& other) const;

    void QZ_Pack(QZ_IPacking& sink) const override;
    void QZ_Unpack(QZ_IUnpacking& source) override;
    QZ_IPackable* QZ_Clone(void* context) const override;
    QZ_IPackable* QZ_Move(void* context) override;
    bool QZ_IsIdent(QZ_IPackable const& other) const override;
    std::uint32_t QZ_HashValue(std::uint32_t seed) const override;
    void WriteTo(QZ_THumanReadableStream& stream) const override;
    bool ReadFrom(QZ_THumanReadableStream& stream) override;
    bool QZ_HRMultiLine() const override;
    // "user@domain", or "user" for an empty domain.
    std::ostream& PrintOn(std::ostream& out) const override;

  private:
    QZ_TString mUserID;
    QZ_TString mDomain;
    QZ_TString mFullName;
    QZ_TString mDescription;
};

#endif
