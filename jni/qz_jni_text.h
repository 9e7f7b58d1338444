// Text between Java strings and the UTF-8 that paths and D-Bus speak.
//
// The VM's own "UTF-8" (GetStringUTFChars) is its modified form: U+0000 as two bytes and every
// character beyond the Basic Multilingual Plane as two three-byte surrogates. A file name with
// such a character would name another file, and D-Bus refuses the text outright, so strings
// cross here through their UTF-16 code units and real UTF-8.
#ifndef QZ_JNI_TEXT_H
#define QZ_JNI_TEXT_H

#include <jni.h>

#include <optional>
#include <string>
#include <string_view>

namespace qz_jni {

// The UTF-8 form of a Java string; a lone surrogate becomes U+FFFD. Nothing for a null
// reference or a string holding U+0000, which no path or D-Bus text can carry.
std::optional<std::string> Utf8Of(JNIEnv* env, jstring text);

// A new Java string of UTF-8 bytes; each ill-formed sequence becomes U+FFFD. Null when the VM
// could not make it (its exception is then pending).
jstring NewJavaString(JNIEnv* env, std::string_view utf8);

// The conversions themselves, apart from the VM.
std::string Utf8FromUtf16(std::u16string_view units);
std::u16string Utf16FromUtf8(std::string_view bytes);

}  // namespace qz_jni

#endif
