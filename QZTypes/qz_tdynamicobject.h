// A dynamic library loaded into the running process: opened by path (or by a local file URL),
// optionally initialised through its module initialisation function, asked for the addresses of
// its symbols by name, and closed again when the object goes away.
//
// A module names its initialisation function "__QZ_INITIALIZATION_FUNCTION_" + module name +
// "__", exported with C linkage, taking nothing and returning bool: true when the module and
// every module it depends on are ready. It is called on every load that names the module (also
// when the library is already loaded), so it must answer true again at once after a success.
// The loader calls nothing else in the module, and nothing at unload. Loads that name a module
// are made from one thread at a time.
//
// Every loaded object holds one open of the library of its own (copies open it again, without
// initialising), so the library stays loaded while any object has it open.
#ifndef QZ_TDYNAMICOBJECT_H
#define QZ_TDYNAMICOBJECT_H

#include "qz_tobject.h"
#include "qz_tstring.h"

class QZ_TURL;

class QZ_TDynamicObject : public QZ_TObject {
    QZ_CLASS(QZ_TDynamicObject)

    // Nothing loaded, empty path.
    QZ_TDynamicObject();
    // Loads the library (lazy binding); a non-empty module name also initialises it. On failure
    // QZ_ECouldNotLoadDynamicObject (data: the path) and no object.
    QZ_TDynamicObject(QZ_TString const& path, QZ_TString const& moduleName);
    // The URL's local path; a URL that names no local file throws QZ_ENotALocalURL.
    QZ_TDynamicObject(QZ_TURL const& url, QZ_TString const& moduleName);
    // Opens the other's library once more, without initialising it.
    QZ_TDynamicObject(QZ_TDynamicObject const& other);
    ~QZ_TDynamicObject() override;

    // Closes the old library, then loads the path with the path itself as the module name, so a
    // library without an initialisation function of that name is refused ("Initialization
    // Failed"). On failure the object is left unloaded with the new path.
    virtual QZ_TDynamicObject& operator=(QZ_TString const& path);
    // Closes the old library, then opens the other's once more. A failure to close the old one
    // throws QZ_ECouldNotUnloadDynamicObject.
    virtual QZ_TDynamicObject& operator=(QZ_TDynamicObject const& other);
    // The address of the named symbol, valid while the library stays loaded.
    // QZ_EDynamicObjectIsNotLoaded or QZ_EDynamicObjectSymbolNotFound (data: the name).
    virtual void* operator[](QZ_TString const& symbol);

    QZ_TString const& Path() const { return mPath; }
    bool IsLoaded() const { return mHandle != nullptr; }

  private:
    void Unload();

    QZ_TString mPath;
    void* mHandle = nullptr;
};

#endif
