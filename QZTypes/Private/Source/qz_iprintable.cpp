#include "qz_iprintable.h"

#include <cstring>

#include "qz_memalloc.h"
#include "qz_tclass.h"

QZ_IMPLEMENT_INTERFACE(QZ_IPrintable, QZ_IInterface)
QZ_IMPLEMENT_INTERFACE(QZ_IScanable, QZ_IInterface)

namespace {

// The calling thread's indentation until the thread object's dictionary holds it.
thread_local std::uint32_t tIndentation = 0;

constexpr char kSpaces[] = "                                        ";
static_assert(sizeof(kSpaces) == 41);

}  // namespace

std::uint32_t QZ_IPrintable::Indentation() {
    return tIndentation;
}

void QZ_IPrintable::SetIndentation(std::uint32_t n) {
    tIndentation = n;
}

void QZ_IPrintable::Indent() {
    SetIndentation(Indentation() + 2);
}

void QZ_IPrintable::ReverseIndent() {
    std::uint32_t const old = Indentation();
    SetIndentation(old < 2 ? 0 : old - 2);
}

char const* QZ_IPrintable::Prefix() {
    std::uint32_t const n = Indentation();
    if (n <= 40) {
        return kSpaces + (40 - n);
    }
    auto* block = static_cast<char*>(QZ_AllocTemp(std::uint64_t{n} + 1));
    std::memset(block, ' ', n);
    block[n] = '\0';
    return block;
}
