// A value describing one file or directory as one stat call reported it: kind, URL, owner,
// size, three times in whole seconds and a free-text file type that no lookup fills. It lists
// the entries of a directory, removes a file or a whole tree, and offers static checks for
// existence and directory creation. Packable under class code 66; it has a text form.
//
// Lookups follow symbolic links. Removal does not: a link inside a tree being removed is
// unlinked, never descended into, so nothing outside the tree is touched.
//
// Times before 1970 read as 0; times after 2106 are kept exactly (the time class holds 64-bit
// seconds) rather than cut to 32 bits.
#ifndef QZ_TFILEINFO_H
#define QZ_TFILEINFO_H

#include <cstdint>

#include "qz_ihumanreadable.h"
#include "qz_ipackable.h"
#include "qz_tlist.h"
#include "qz_tobject.h"
#include "qz_tstring.h"
#include "qz_ttime.h"
#include "qz_turl.h"
#include "qz_tuserinfo.h"

class QZ_TFileInfo : public QZ_TObject,
                     public virtual QZ_IPackable,
                     public virtual QZ_IHumanReadable {
    QZ_CLASS(QZ_TFileInfo)

    static constexpr unsigned char kPackCode = 66;
    // Registers packing code 66.
    static bool QZ_Initialize();

    // Any value other than Directory counts as a file (a peer may send others).
    enum TType : std::int32_t { Directory = 0, File = 1 };

    // A Directory with an empty URL and owner, size 0 and times of 0 seconds.
    QZ_TFileInfo();
    // Each lookup form throws what Lookup throws.
    QZ_TFileInfo(QZ_TURL const& url, bool noOwner);
    QZ_TFileInfo(QZ_TString const& path, bool noOwner);
    // directory + name, with one "/" between them unless directory already ends in one.
    QZ_TFileInfo(QZ_TString const& directory, QZ_TString const& name, bool noOwner);
    // A name given as a literal would otherwise choose the (path, noOwner) form.
    QZ_TFileInfo(QZ_TString const& directory, char const* name) = delete;
    QZ_TFileInfo(QZ_TFileInfo const& other);
    QZ_TFileInfo(QZ_TFileInfo&& other) noexcept;
    ~QZ_TFileInfo() override;

    using QZ_IPackable::operator=;
    // Lookups with the owner looked up.
    virtual QZ_TFileInfo& operator=(QZ_TURL const& url);
    virtual QZ_TFileInfo& operator=(QZ_TString const& path);
    virtual QZ_TFileInfo& operator=(QZ_TFileInfo const& other);
    virtual QZ_TFileInfo& operator=(QZ_TFileInfo&& other) noexcept;

    // Fills the object from stat of the URL's local name; QZ_ECouldNotGetFileInfo (data: the
    // URL) when stat fails, with the URL already stored and every other field as it was.
    virtual QZ_TFileInfo& Lookup(QZ_TURL const& url, bool noOwner);
    // A path that begins with exactly "file:" is parsed as a URL; any other is a local path
    // (relative to the working directory). Data of the exception: the path as given.
    virtual QZ_TFileInfo& Lookup(QZ_TString const& path, bool noOwner);

    // Every field equal (sizes as doubles).
    virtual bool operator==(QZ_TFileInfo const& other) const;
    // A number from the modification time and the size, the same whole millions of bytes
    // apart: (seconds + size % 1000000) mod 2^32 mod 999999999.
    virtual std::uint32_t SmartID() const;

    virtual TType Type() const;
    virtual QZ_TURL const& URL() const;
    // The URL's local name; its exception for a URL that is not local passes through.
    virtual QZ_TString LocalName() const;
    virtual QZ_TUserInfo const& Owner() const;
    virtual double Size() const;
    virtual QZ_TTime const& AccessTime() const;
    virtual QZ_TTime const& ModificationTime() const;
    // The status-change time of the stat record, not the birth time.
    virtual QZ_TTime const& CreationTime() const;
    virtual QZ_TString const& FileType() const;

    // The entries of the directory this object describes; QZ_ENotADirectory (data: the URL) when
    // its type is not Directory.
    virtual QZ_TList Children() const;
    virtual QZ_TList& Children(QZ_TList& list) const;
    virtual QZ_TList ChildrenInfo(bool noOwner) const;
    virtual QZ_TList& ChildrenInfo(QZ_TList& list, bool noOwner) const;

    // None of the setters touches the file system.
    virtual QZ_TFileInfo& SetType(TType type);
    virtual QZ_TFileInfo& SetURL(QZ_TURL const& url);
    virtual QZ_TFileInfo& SetURL(QZ_TURL&& url);
    virtual QZ_TFileInfo& SetOwner(QZ_TUserInfo const& owner);
    virtual QZ_TFileInfo& SetSize(double size);
    virtual QZ_TFileInfo& SetAccessTime(QZ_TTime const& time);
    virtual QZ_TFileInfo& SetModificationTime(QZ_TTime const& time);
    virtual QZ_TFileInfo& SetCreationTime(QZ_TTime const& time);
    virtual QZ_TFileInfo& SetFileType(QZ_TString const& fileType);
    virtual QZ_TFileInfo& SetFileType(QZ_TString&& fileType);

    void QZ_Pack(QZ_IPacking& sink) const override;
    void QZ_Unpack(QZ_IUnpacking& source) override;
    QZ_IPackable* QZ_Clone(void* context) const override;
    QZ_IPackable* QZ_Move(void* context) override;
    bool QZ_IsIdent(QZ_IPackable const& other) const override;
    void WriteTo(QZ_THumanReadableStream& stream) const override;
    bool ReadFrom(QZ_THumanReadableStream& stream) override;

    // A file: C remove. A directory: rmdir, after removing everything inside it first when
    // recursive (children's results are not looked at). True when the last removal succeeded.
    // A directory that cannot be listed raises std::filesystem::filesystem_error.
    virtual bool Remove(bool recursive);

    // Full local paths of the entries, in the order the system gives them ("." and ".." never).
    // A directory that cannot be read raises std::filesystem::filesystem_error. An entry whose
    // name is not UTF-8 is left out of both listings and told on standard error.
    static QZ_TList GetChildren(QZ_TURL const& url);
    static QZ_TList& GetChildren(QZ_TList& list, QZ_TURL const& url);
    // A QZ_TFileInfo of each entry; an entry whose lookup fails (a dangling link, an entry
    // removed meanwhile) ends the listing with QZ_ECouldNotGetFileInfo, the items before it
    // staying in a caller's list.
    static QZ_TList GetChildrenInfo(QZ_TURL const& url, bool noOwner);
    static QZ_TList& GetChildrenInfo(QZ_TList& list, QZ_TURL const& url, bool noOwner);

    // stat succeeds. A string is a path as it is.
    static bool Exists(QZ_TURL const& url);
    static bool Exists(QZ_TString const& path);
    // False only for a missing path (ENOENT); any other failure throws
    // QZ_ECouldNotCheckFileExistence (data: the path).
    static bool ExistsEx(QZ_TURL const& url);
    static bool ExistsEx(QZ_TString const& path);
    // One directory, mode 0777 less the creation mask; parents are not made and an existing
    // directory is a failure.
    static bool CreateDir(QZ_TURL const& url);
    static bool CreateDir(QZ_TString const& path);
    // QZ_ECouldNotCreateDirectory (data: the path) on failure.
    static void CreateDirEx(QZ_TURL const& url);
    static void CreateDirEx(QZ_TString const& path);
    static QZ_TString FullPath(QZ_TString const& path);
    static QZ_TURL FullPath(QZ_TURL const& url);

  private:
    // Stores what stat of the local path reports; false (nothing changed) when stat fails.
    bool Fill(QZ_TString const& localPath, bool noOwner);

    TType mType = Directory;
    QZ_TURL mURL;
    QZ_TUserInfo mOwner;
    double mSize = 0;
    QZ_TTime mAccessTime;
    QZ_TTime mModificationTime;
    QZ_TTime mCreationTime;
    QZ_TString mFileType;
};

#endif
