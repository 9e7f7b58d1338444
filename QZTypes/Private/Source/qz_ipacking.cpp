/*
 * Defaults for unpacking sources, which a source can replace.
 */
#include "qz_ipacking.h"

#include "qz_tclass.h"

QZ_IMPLEMENT_INTERFACE(QZ_IPacking, QZ_IInterface)
QZ_IMPLEMENT_INTERFACE(QZ_IUnpacking, QZ_IInterface)

std::uint32_t QZ_IUnpacking::ReadPacket(void* buffer, std::uint32_t n) {
    return ReadPacket(buffer, n, n);
}

bool QZ_IUnpacking::CanContain(std::uint64_t count) const {
    // The bytes left are not consulted; only counts above the ceiling are refused.
    return count <= kMaxUncheckedLength;
}
