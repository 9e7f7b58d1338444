/*
 * Loads shared libraries through dlopen and keeps each path with the handle it gave. Loading can
 * also run an initialization function exported by the library, and a failed one undoes the load.
 * Every object that holds a handle owns one dlopen reference, so copies open the library again and
 * each object closes its own. A null handle means nothing is loaded; symbol lookup then throws,
 * while unloading does nothing.
 */
#include "qz_tdynamicobject.h"

#include <dlfcn.h>

#include "qz_exceptions.h"
#include "qz_tclass.h"

#if __has_include("qz_turl.h")
#include "qz_turl.h"
#define QZ_HAVE_URL 1
#endif

namespace {
constexpr char const* kThisFile = "QZTypes/Private/Source/qz_tdynamicobject";

char const* LoaderError() {
    char const* text = dlerror();
    // dlerror gives null when no error is pending, and reading the text also clears it.
    return text != nullptr ? text : "";
}

QZ_TAny PathData(QZ_TString const& path) {
    return QZ_TAny(static_cast<QZ_IPackable const&>(path));
}

using InitFunction = bool (*)();

void* QZ_LoadDynamicObject(QZ_TString const& path, QZ_TString const& moduleName) {
    void* handle = dlopen(path.u8_str(), RTLD_LAZY);
    if (handle == nullptr) {
        QZ_THROW_DATA(QZ_ECouldNotLoadDynamicObject, LoaderError(), PathData(path));
    }
    if (moduleName.Length() == 0) {
        return handle;
    }
    // A module name of "Foo" looks up "__QZ_INITIALIZATION_FUNCTION_Foo__"; an empty name skips
    // this step altogether.
    QZ_TString const name = QZ_TString("__QZ_INITIALIZATION_FUNCTION_") + moduleName + "__";
    auto const init = reinterpret_cast<InitFunction>(dlsym(handle, name.u8_str()));
    if (init == nullptr || !init()) {
        // No object owns the handle yet, so it must be closed before the throw or the reference
        // would leak.
        dlclose(handle);
        QZ_THROW_DATA(QZ_ECouldNotLoadDynamicObject, "Initialization Failed", PathData(path));
    }
    return handle;
}

// Opening the path again adds a reference to a library already loaded; its module initialization
// function is not called again.
void* QZ_CopyDynamicObject(void*, QZ_TString const& path) {
    void* handle = dlopen(path.u8_str(), RTLD_LAZY);
    if (handle == nullptr) {
        QZ_THROW_DATA(QZ_ECouldNotCopyDynamicObject, LoaderError(), PathData(path));
    }
    return handle;
}

void QZ_UnloadDynamicObject(void* handle) {
    if (dlclose(handle) != 0) {
        QZ_THROW_MSG(QZ_ECouldNotUnloadDynamicObject, LoaderError());
    }
}

}  // namespace

QZ_IMPLEMENT_CLASS(QZ_TDynamicObject, QZ_TObject)

QZ_TDynamicObject::QZ_TDynamicObject() = default;

QZ_TDynamicObject::QZ_TDynamicObject(QZ_TString const& path, QZ_TString const& moduleName)
    : mPath(path), mHandle(QZ_LoadDynamicObject(path, moduleName)) {}

#ifdef QZ_HAVE_URL
QZ_TDynamicObject::QZ_TDynamicObject(QZ_TURL const& url, QZ_TString const& moduleName)
    : QZ_TDynamicObject(url.LocalName(), moduleName) {}
#endif

QZ_TDynamicObject::QZ_TDynamicObject(QZ_TDynamicObject const& other)
    : QZ_IInterface(),
      QZ_TObject(),
      mPath(other.mPath),
      mHandle(other.mHandle != nullptr ? QZ_CopyDynamicObject(other.mHandle, other.mPath)
                                       : nullptr) {}

QZ_TDynamicObject::~QZ_TDynamicObject() {
    // A failed close cannot be reported from here; the library then simply stays loaded.
    if (mHandle != nullptr) {
        dlclose(mHandle);
        mHandle = nullptr;
    }
}

void QZ_TDynamicObject::Unload() {
    if (mHandle != nullptr) {
        void* const handle = mHandle;
        // Cleared before the close, so that if the close throws, the destructor does not close the
        // same handle twice.
        mHandle = nullptr;
        QZ_UnloadDynamicObject(handle);
    }
}

QZ_TDynamicObject& QZ_TDynamicObject::operator=(QZ_TString const& path) {
    Unload();
    mPath = path;
    mHandle = QZ_LoadDynamicObject(mPath, mPath);
    return *this;
}

QZ_TDynamicObject& QZ_TDynamicObject::operator=(QZ_TDynamicObject const& other) {
    // Without this test, Unload would clear the source's handle too, and self-assignment would
    // leave the object unloaded.
    if (&other == this) {
        return *this;
    }
    Unload();
    mPath = other.mPath;
    if (other.mHandle != nullptr) {
        mHandle = QZ_CopyDynamicObject(other.mHandle, mPath);
    }
    return *this;
}

void* QZ_TDynamicObject::operator[](QZ_TString const& symbol) {
    if (mHandle == nullptr) {
        QZ_THROW_DATA(QZ_EDynamicObjectIsNotLoaded, "", static_cast<QZ_IPackable const&>(symbol));
    }
    // Discards any older error, so the text reported below can only come from this lookup.
    dlerror();
    void* address = dlsym(mHandle, symbol.u8_str());
    if (address == nullptr) {
        QZ_THROW_DATA(QZ_EDynamicObjectSymbolNotFound, LoaderError(),
                      static_cast<QZ_IPackable const&>(symbol));
    }
    return address;
}
