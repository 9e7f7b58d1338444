// The native side of the Java server's file, share and mount helpers (package
// com.tovrin.qz.core.server.qztypes). No state and no threads: every method may run on any
// Java thread at once. Failures come back as results, never as Java exceptions of our own.
#include <jni.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "qz_filecopy.h"
#include "qz_jni_text.h"
#include "qz_mounts.h"
#include "qz_volumeurl.h"

#ifndef QZ_JNI_BUILD_NUMBER
#error "QZ_JNI_BUILD_NUMBER must name the build"
#endif

namespace {

constexpr char kProductTreeName[] = "QZ_PROG_KORVENDALE_V260";
constexpr jshort kAttributeReadOnly = 5;
constexpr jshort kAttributeIgnored = 6;
constexpr jint kCreatedFromTemplate = 0;
constexpr jint kTemplateUnreadable = -2;
constexpr jint kCreateFailed = -3;
constexpr jint kPermissionsApplied = -15;
constexpr jint kApplyFailed = 0;
constexpr jint kSourceUnreadable = -16;
// The longest volume URL the Java side takes, in UTF-8 bytes.
constexpr std::size_t kMaxVolumeUrl = 254;

// first.concat(second), as the Java side joins its strings.
jstring Concat(JNIEnv* env, jstring first, jstring second) {
    if (first == nullptr || second == nullptr) {
        return nullptr;
    }
    jclass const stringClass = env->GetObjectClass(first);
    jmethodID const concat =
        env->GetMethodID(stringClass, "concat", "(Ljava/lang/String;)Ljava/lang/String;");
    env->DeleteLocalRef(stringClass);
    if (concat == nullptr) {
        env->ExceptionClear();
        return nullptr;
    }
    jobject const joined = env->CallObjectMethod(first, concat, second);
    return env->ExceptionCheck() ? nullptr : static_cast<jstring>(joined);
}

// The list's add(Object), or null (no exception left pending) when it has none.
jmethodID AddMethodOf(JNIEnv* env, jobject list) {
    if (list == nullptr) {
        return nullptr;
    }
    jclass const listClass = env->GetObjectClass(list);
    jmethodID const add = env->GetMethodID(listClass, "add", "(Ljava/lang/Object;)Z");
    env->DeleteLocalRef(listClass);
    if (add == nullptr) {
        env->ExceptionClear();
    }
    return add;
}

// Appends value and drops the local reference; false once the VM or the list has failed.
bool Append(JNIEnv* env, jobject list, jmethodID add, jobject value) {
    if (value == nullptr) {
        return false;
    }
    env->CallBooleanMethod(list, add, value);
    env->DeleteLocalRef(value);
    return !env->ExceptionCheck();
}

// The owner of a mount point, without setting off an automount on it. Root when it cannot be
// looked at: mounts that a user may not even look at are the system's.
jlong OwnerOf(std::string const& mountPoint) {
    struct stat status {};
    if (::fstatat(AT_FDCWD, mountPoint.c_str(), &status, AT_NO_AUTOMOUNT) != 0) {
        return 0;
    }
    return static_cast<jlong>(status.st_uid);
}

jlongArray OwnerArray(JNIEnv* env, jlong owner) {
    jlongArray const array = env->NewLongArray(1);
    if (array != nullptr) {
        env->SetLongArrayRegion(array, 0, 1, &owner);
    }
    return array;
}

std::vector<qz_platform::MountRecord> MountTable() {
    try {
        return qz_platform::ReadMountInfo();
    } catch (std::exception const&) {
        return {};
    }
}

}  // namespace

extern "C" {

// ---- QZ_TURL: shares, registry entries and UNC names belong to other systems -----------------

JNIEXPORT void JNICALL Java_com_tovrin_qz_core_server_qztypes_QZ_1TURL_GetShares(JNIEnv*, jclass) {}

JNIEXPORT jobject JNICALL
Java_com_tovrin_qz_core_server_qztypes_QZ_1TURL_GetRegistryEntries(JNIEnv*, jclass) {
    return nullptr;
}

JNIEXPORT jobject JNICALL Java_com_tovrin_qz_core_server_qztypes_QZ_1TURL_GetUNC(JNIEnv*, jclass) {
    return nullptr;
}

// ---- QZ_TUtils ---------------------------------------------------------------------------------

JNIEXPORT jint JNICALL Java_com_tovrin_qz_core_server_qztypes_QZ_1TUtils_nProcessID(JNIEnv*,
                                                                                    jclass) {
    return static_cast<jint>(::getpid());
}

JNIEXPORT void JNICALL Java_com_tovrin_qz_core_server_qztypes_QZ_1TUtils_nRaise(JNIEnv*, jclass) {}

JNIEXPORT jstring JNICALL
Java_com_tovrin_qz_core_server_qztypes_QZ_1TUtils_nBuildNumber(JNIEnv* env, jclass) {
    jstring const number = env->NewStringUTF(QZ_JNI_BUILD_NUMBER);
    jstring const separator = env->NewStringUTF(";");
    jstring const date = env->NewStringUTF(__DATE__);
    jstring const head = Concat(env, number, separator);
    jstring const result = head != nullptr ? Concat(env, head, date) : nullptr;
    env->DeleteLocalRef(head);
    env->DeleteLocalRef(date);
    env->DeleteLocalRef(separator);
    env->DeleteLocalRef(number);
    return result;
}

JNIEXPORT jstring JNICALL
Java_com_tovrin_qz_core_server_qztypes_QZ_1TUtils_nProductTreeName(JNIEnv* env, jclass) {
    return env->NewStringUTF(kProductTreeName);
}

JNIEXPORT jstring JNICALL Java_com_tovrin_qz_core_server_qztypes_QZ_1TUtils_nCopyFile(
    JNIEnv* env, jclass, jstring source, jstring target, jboolean exclusive) {
    std::optional<std::string> const from = qz_jni::Utf8Of(env, source);
    std::optional<std::string> const to = qz_jni::Utf8Of(env, target);
    int const error =
        from && to ? qz_jni::CopyFileWithMetadata(*from, *to, exclusive != JNI_FALSE) : EINVAL;
    if (error == 0) {
        return nullptr;
    }
    jstring const prefix = env->NewStringUTF("errno:");
    jstring const number = env->NewStringUTF(std::to_string(error).c_str());
    jstring const result = Concat(env, prefix, number);
    env->DeleteLocalRef(number);
    env->DeleteLocalRef(prefix);
    return result;
}

JNIEXPORT jboolean JNICALL Java_com_tovrin_qz_core_server_qztypes_QZ_1TUtils_nSetFileAttribute(
    JNIEnv* env, jclass, jstring path, jshort attribute, jboolean value) {
    if (attribute == kAttributeIgnored) {
        return JNI_FALSE;
    }
    std::optional<std::string> const file = qz_jni::Utf8Of(env, path);
    struct stat status {};
    if (attribute != kAttributeReadOnly || !file || ::stat(file->c_str(), &status) != 0) {
        return JNI_FALSE;
    }
    mode_t const mode = status.st_mode & 07777;
    bool const ownerWrites = (mode & S_IWUSR) != 0;
    if (value != JNI_FALSE && ownerWrites) {
        return ::chmod(file->c_str(), mode & ~mode_t{0222}) == 0 ? JNI_TRUE : JNI_FALSE;
    }
    // Writable again for the owner only: the file's group and others get back no more than
    // they had before it was made read-only.
    if (value == JNI_FALSE && !ownerWrites) {
        return ::chmod(file->c_str(), mode | S_IWUSR) == 0 ? JNI_TRUE : JNI_FALSE;
    }
    return JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_tovrin_qz_core_server_qztypes_QZ_1TUtils_nCreateDirectoryEx(
    JNIEnv* env, jclass, jstring path, jstring templatePath) {
    std::optional<std::string> const folder = qz_jni::Utf8Of(env, path);
    std::optional<std::string> const model = qz_jni::Utf8Of(env, templatePath);
    struct stat status {};
    bool const modelReadable = model && ::stat(model->c_str(), &status) == 0;
    mode_t const mode = modelReadable ? status.st_mode & 0777 : 0777;
    if (!folder || ::mkdir(folder->c_str(), mode) != 0) {
        return kCreateFailed;
    }
    return modelReadable ? kCreatedFromTemplate : kTemplateUnreadable;
}

JNIEXPORT jint JNICALL Java_com_tovrin_qz_core_server_qztypes_QZ_1TUtils_nApplyAttributes(
    JNIEnv* env, jclass, jstring target, jstring source) {
    std::optional<std::string> const to = qz_jni::Utf8Of(env, target);
    std::optional<std::string> const from = qz_jni::Utf8Of(env, source);
    struct stat status {};
    if (!from || ::stat(from->c_str(), &status) != 0) {
        return kSourceUnreadable;
    }
    if (!to || ::chmod(to->c_str(), status.st_mode & 0777) != 0) {
        return kApplyFailed;
    }
    return kPermissionsApplied;
}

// ---- QZ_TMountInfoProvider ----------------------------------------------------------------------

JNIEXPORT jint JNICALL
Java_com_tovrin_qz_core_server_qztypes_QZ_1TMountInfoProvider_nGetUid(JNIEnv*, jclass) {
    return static_cast<jint>(::getuid());
}

// Four entries per mount, in the table's order: the source, the mount point, the file-system
// type, and a long[1] with the owner's user id.
JNIEXPORT void JNICALL
Java_com_tovrin_qz_core_server_qztypes_QZ_1TMountInfoProvider_nFillInfoMounted(JNIEnv* env, jclass,
                                                                               jobject list) {
    std::vector<qz_platform::MountRecord> const mounts = MountTable();
    if (mounts.empty()) {
        return;
    }
    jmethodID const add = AddMethodOf(env, list);
    if (add == nullptr) {
        return;
    }
    for (qz_platform::MountRecord const& mount : mounts) {
        if (!Append(env, list, add, qz_jni::NewJavaString(env, mount.source)) ||
            !Append(env, list, add, qz_jni::NewJavaString(env, mount.mountPoint)) ||
            !Append(env, list, add, qz_jni::NewJavaString(env, mount.fsType)) ||
            !Append(env, list, add, OwnerArray(env, OwnerOf(mount.mountPoint)))) {
            return;
        }
    }
}

JNIEXPORT jstring JNICALL Java_com_tovrin_qz_core_server_qztypes_QZ_1TMountInfoProvider_nMntP2Url(
    JNIEnv* env, jclass, jstring mountPath) {
    std::optional<std::string> const path = qz_jni::Utf8Of(env, mountPath);
    char resolved[PATH_MAX];
    if (!path || ::realpath(path->c_str(), resolved) == nullptr) {
        return nullptr;
    }
    std::optional<std::string> const mountPoint = qz_jni::MountPointOf(resolved, MountTable());
    if (!mountPoint) {
        return nullptr;
    }
    std::string const url = qz_jni::VolumeUrlOf(*mountPoint);
    return url.size() <= kMaxVolumeUrl ? qz_jni::NewJavaString(env, url) : nullptr;
}

// ---- QZ_TShareInfoProvider ----------------------------------------------------------------------

JNIEXPORT jint JNICALL
Java_com_tovrin_qz_core_server_qztypes_QZ_1TShareInfoProvider_nFillInfoShares(JNIEnv* env, jclass,
                                                                              jobject list) {
    AddMethodOf(env, list);
    return 0;
}

}  // extern "C"
