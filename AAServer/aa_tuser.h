// The record of a server user as the account service sends it: received and read, never sent.
// Packing it is refused; a body of a later version is read as far as this record knows it and
// the rest is skipped.
#ifndef AA_TUSER_H
#define AA_TUSER_H

#include <cstdint>
#include <iosfwd>

#include "qz_ipackable.h"
#include "qz_iprintable.h"
#include "qz_tobject.h"
#include "qz_tstring.h"
#include "qz_ttime.h"

class A_TUser : public QZ_TObject, public virtual QZ_IPackable, public virtual QZ_IPrintable {
    QZ_CLASS(A_TUser)

    A_TUser();
    A_TUser(A_TUser const& other);
    A_TUser(A_TUser&& other) noexcept;
    A_TUser& operator=(A_TUser const& other);
    A_TUser& operator=(A_TUser&& other) noexcept;
    using QZ_IPackable::operator=;
    ~A_TUser() override;

    QZ_TString const& GetID() const { return mID; }
    void SetID(QZ_TString const& id) { mID = id; }
    QZ_TString const& GetType() const { return mType; }
    void SetType(QZ_TString const& type) { mType = type; }
    QZ_TString const& GetName() const { return mName; }
    void SetName(QZ_TString const& name) { mName = name; }
    QZ_TString const& GetEMail() const { return mEMail; }
    void SetEMail(QZ_TString const& eMail) { mEMail = eMail; }
    // Only the exact text "Y" makes an administrator.
    bool isAdmin() const;
    void SetAdmin(bool admin);
    QZ_TString const& GetDisplayName() const { return mDisplayName; }
    void SetDisplayName(QZ_TString const& name) { mDisplayName = name; }
    QZ_TTime const& GetLastLogon() const { return mLastLogon; }
    void SetLastLogon(QZ_TTime const& time) { mLastLogon = time; }
    QZ_TString const& GetDescription() const { return mDescription; }
    void SetDescription(QZ_TString const& text) { mDescription = text; }
    // "en" while the server sent none.
    QZ_TString const& GetLanguage() const;
    void SetLanguage(QZ_TString const& language) { mLanguage = language; }

    // Raises "Not implemented": a record is never sent.
    void QZ_Pack(QZ_IPacking& sink) const override;
    void QZ_Unpack(QZ_IUnpacking& source) override;
    std::ostream& PrintOn(std::ostream& out) const override;
    QZ_IPackable* QZ_Clone(void* context) const override;
    QZ_IPackable* QZ_Move(void* context) override;
    // Records are values without identity: never identical.
    bool QZ_IsIdent(QZ_IPackable const& other) const override;

  private:
    QZ_TString mID;
    QZ_TString mType;
    QZ_TString mName;
    QZ_TTime mCreated;
    QZ_TString mEMail;
    QZ_TString mAdmin;
    QZ_TString mDisplayName;
    QZ_TTime mLastLogon;
    QZ_TString mDescription;
    QZ_TString mLanguage;
    // Sent by the server after the ID; kept and copied, never shown.
    std::int32_t mNumber = 0;
};

#endif
