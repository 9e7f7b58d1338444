// Run-time description of one class or interface, and the process-wide registry by class name.
#ifndef QZ_TCLASS_H
#define QZ_TCLASS_H

#include <cstdint>

class QZ_TObject;

class QZ_TClass {
  public:
    using CreateFunction = QZ_TObject* (*)();
    using InitHook = bool (*)();

    static constexpr std::uint32_t kBucketCount = 4096;

    // Registers the new object without looking for an earlier one of the same name; meant for
    // class objects in static storage.
    QZ_TClass(bool isInterface, char const* name, std::uint32_t size, QZ_TClass const* superclass,
              CreateFunction create, InitHook hook);
    QZ_TClass(QZ_TClass const&) = delete;
    QZ_TClass& operator=(QZ_TClass const&) = delete;

    // The registered class object of that name, or a new registered one built from the
    // arguments. The name must live as long as the process (a literal).
    static QZ_TClass* GetClassObject(bool isInterface, char const* name, std::uint32_t size,
                                     QZ_TClass const* superclass, CreateFunction create,
                                     InitHook hook);
    static QZ_TClass* FindClass(char const* name);
    // Calls visit once for every registered class object (the built-in scalar stand-ins among
    // them), in no particular order. Nothing may register while the walk runs.
    static void ForEachClass(void (*visit)(QZ_TClass const& cls, void* context), void* context);
    static bool Initialized();
    static std::uint32_t BucketOf(char const* name);

    char const* Name() const { return mName; }
    bool IsInterface() const { return mIsInterface; }
    std::uint32_t Size() const { return mSize; }
    QZ_TClass const* Superclass() const { return mSuperclass; }
    std::uint32_t InterfaceCount() const { return mInterfaceCount; }
    QZ_TClass const* InterfaceAt(std::uint32_t i) const { return mInterfaces[i]; }
    bool InterfacesAttached() const { return mInterfacesAttached; }
    void SetInterfacesAttached() { mInterfacesAttached = true; }
    bool InitSucceeded() const { return mInitSucceeded; }

    bool HasSuperclass(char const* name) const;
    bool Implements(char const* name) const;
    bool RecImplements(char const* name) const;
    QZ_TClass* AddInterface(QZ_TClass const* iface);
    QZ_TObject* CreateInstance() const;
    // Superclass, then interfaces from the last attached to the first, then the hook; only
    // success is remembered, so a failed class is tried again by the next call.
    bool Initialize() const;

    // Built-in class objects standing for the scalar contents of a variant, in type-code order.
    static QZ_TClass sIllegal, sNull, sInt8, sInt16, sInt32, sInt64, sUInt8, sUInt16, sUInt32,
        sUInt64, sBool, sChar, sFloat, sDouble, sPointer, sCPointer;

  private:
    struct Bucket {
        std::uint32_t count;
        QZ_TClass** entries;
    };

    static void Register(QZ_TClass* cls);
    static QZ_TClass* Lookup(char const* name);

    bool mInterfacesAttached;
    bool mIsInterface;
    mutable bool mInitSucceeded;
    char const* mName;
    std::uint32_t mSize;
    CreateFunction mCreate;
    InitHook mInitHook;
    QZ_TClass const* mSuperclass;
    std::uint32_t mInterfaceCount;
    QZ_TClass const** mInterfaces;

    static Bucket mHashTable[kBucketCount];
    static bool mIsInitialized;
};

#endif
