// The native side of the Java server's notification class: posts and withdraws desktop
// notifications and reports a click on one back to the class's static notificationActivated.
#include <jni.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qz_jni_text.h"
#include "qz_notificationbus.h"

namespace {

// The descriptor form, which the VM's class lookup accepts by dropping the "L" and the ";".
constexpr char kCenterClass[] =
    "Lcom/tovrin/qz/core/server/ui/general/notification/QZ_TNotificationCenter;";
constexpr char kCenterClassName[] =
    "com/tovrin/qz/core/server/ui/general/notification/QZ_TNotificationCenter";
constexpr char kActivated[] = "notificationActivated";
constexpr char kActivatedSignature[] = "(Ljava/lang/String;Ljava/lang/String;)V";
constexpr char kSourceName[] = "qznotifications";

std::atomic<JavaVM*> g_vm{nullptr};
std::atomic<FILE*> g_log{nullptr};
// The notification class, found on a Java thread: a thread that the bus attaches sees only the
// system class loader, which does not know the server's classes. A weak reference, so that the
// class loader, and with it this library, can still be unloaded.
std::atomic<jweak> g_centerClass{nullptr};
std::mutex g_busMutex;
std::unique_ptr<qz_jni::NotificationBus> g_bus;

void Log(char const* format, int line) {
    if (FILE* const log = g_log) {
        std::fprintf(log, format, kSourceName, line);
        std::fflush(log);
    }
}

// Called on a Java thread: remembers the class the first time it is found.
void RememberCenterClass(JNIEnv* env) {
    if (g_centerClass != nullptr) {
        return;
    }
    jclass found = env->FindClass(kCenterClass);
    if (found == nullptr) {
        // Later VMs refuse the descriptor form; the plain binary name is what they all take.
        env->ExceptionClear();
        found = env->FindClass(kCenterClassName);
    }
    if (found == nullptr) {
        env->ExceptionClear();
        return;
    }
    jweak const weak = env->NewWeakGlobalRef(found);
    env->DeleteLocalRef(found);
    jweak expected = nullptr;
    if (weak != nullptr && !g_centerClass.compare_exchange_strong(expected, weak)) {
        env->DeleteWeakGlobalRef(weak);
    }
}

void CallActivated(JNIEnv* env, std::string const& type, std::string const& identifier) {
    jweak const weak = g_centerClass;
    jclass const center = weak != nullptr ? static_cast<jclass>(env->NewLocalRef(weak)) : nullptr;
    if (center == nullptr) {
        Log("FindClass failed at (%s:%d)\n", __LINE__);
        return;
    }
    jmethodID const method = env->GetStaticMethodID(center, kActivated, kActivatedSignature);
    if (method == nullptr) {
        Log("GetStaticMethodID failed at (%s:%d)\n", __LINE__);
        env->DeleteLocalRef(center);
        return;
    }
    jstring const jtype = qz_jni::NewJavaString(env, type);
    jstring const jidentifier = jtype != nullptr ? qz_jni::NewJavaString(env, identifier) : nullptr;
    if (env->ExceptionCheck() || jidentifier == nullptr) {
        Log("NewStringUTF failed at (%s:%d)\n", __LINE__);
    } else {
        env->CallStaticVoidMethod(center, method, jtype, jidentifier);
        if (env->ExceptionCheck()) {
            Log("CallNotificationActivated failed at (%s:%d)\n", __LINE__);
        }
    }
    env->DeleteLocalRef(jidentifier);
    env->DeleteLocalRef(jtype);
    env->DeleteLocalRef(center);
}

// Runs on the bus's thread, which the VM knows only for the length of one report.
void ReportActivation(std::string const& type, std::string const& identifier) {
    JavaVM* const vm = g_vm;
    if (vm == nullptr) {
        return;
    }
    JNIEnv* env = nullptr;
    bool attached = false;
    jint const status = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_1);
    if (status == JNI_EVERSION) {
        Log("GetEnv: version not supported at (%s:%d)\n", __LINE__);
        return;
    }
    if (status == JNI_EDETACHED) {
        if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
            Log("Attach VM Thread failed at (%s:%d)\n", __LINE__);
            return;
        }
        attached = true;
    }
    CallActivated(env, type, identifier);
    if (attached) {
        vm->DetachCurrentThread();
    }
}

std::string BodyOf(std::string const& subtitle, std::string const& informativeText) {
    if (subtitle.empty() || informativeText.empty()) {
        return subtitle + informativeText;
    }
    return subtitle + "\n" + informativeText;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
    g_vm = vm;
    g_log = stderr;
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_1) == JNI_OK) {
        RememberCenterClass(env);
    }
    std::lock_guard const lock(g_busMutex);
    g_bus = qz_jni::NotificationBus::Connect(ReportActivation);
    return JNI_VERSION_1_1;
}

JNIEXPORT void JNICALL JNI_OnUnload(JavaVM* vm, void*) {
    {
        std::lock_guard const lock(g_busMutex);
        g_bus.reset();
    }
    JNIEnv* env = nullptr;
    if (jweak const weak = g_centerClass.exchange(nullptr);
        weak != nullptr && vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_1) == JNI_OK) {
        env->DeleteWeakGlobalRef(weak);
    }
    g_vm = nullptr;
    // Only dropped: standard error belongs to the process.
    g_log = nullptr;
}

JNIEXPORT jboolean JNICALL
Java_com_tovrin_qz_core_server_ui_general_notification_QZ_1TNotificationCenter_sendNotification(
    JNIEnv* env, jobject, jstring type, jstring identifier, jstring title, jstring subtitle,
    jstring informativeText) {
    RememberCenterClass(env);
    std::optional<std::string> const typeText = qz_jni::Utf8Of(env, type);
    std::optional<std::string> const identifierText = qz_jni::Utf8Of(env, identifier);
    std::string const titleText = qz_jni::Utf8Of(env, title).value_or("");
    std::string const body = BodyOf(qz_jni::Utf8Of(env, subtitle).value_or(""),
                                    qz_jni::Utf8Of(env, informativeText).value_or(""));
    std::lock_guard const lock(g_busMutex);
    return g_bus && g_bus->Post(typeText, identifierText, titleText, body) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL
Java_com_tovrin_qz_core_server_ui_general_notification_QZ_1TNotificationCenter_removeNotification(
    JNIEnv* env, jobject, jstring type, jstring identifier) {
    std::optional<std::string> const typeText = qz_jni::Utf8Of(env, type);
    std::optional<std::string> const identifierText = qz_jni::Utf8Of(env, identifier);
    if (!typeText || !identifierText) {
        return JNI_FALSE;
    }
    std::lock_guard const lock(g_busMutex);
    return g_bus && g_bus->Withdraw(*typeText, *identifierText) ? JNI_TRUE : JNI_FALSE;
}

}  // extern "C"
