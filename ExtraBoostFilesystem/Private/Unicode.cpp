/*
 * Puts UTF-8 text into form C through ICU, and hands the input back whenever a step fails.
 */
#include "Unicode.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <utf8.h>

namespace ExtraBoostFilesystem::Private {

std::string ToNFC(const std::string& utf8) {
    // Must come before fromUTF8, which would replace malformed bytes with U+FFFD.
    if (!utf8::is_valid(utf8.begin(), utf8.end())) {
        return utf8;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
        return utf8;
    }
    icu::UnicodeString const text = icu::UnicodeString::fromUTF8(utf8);
    if (nfc->isNormalized(text, status) && U_SUCCESS(status)) {
        return utf8;
    }
    // ICU calls do nothing when handed a failed status, so an error from isNormalized is cleared
    // first.
    status = U_ZERO_ERROR;
    icu::UnicodeString const normalised = nfc->normalize(text, status);
    if (U_FAILURE(status)) {
        return utf8;
    }
    std::string result;
    normalised.toUTF8String(result);
    return result;
}

}  // namespace ExtraBoostFilesystem::Private
