// The identifier of every marshalled interface, listed once. The marshalling library reads them through
// IidOf<I>(); libzuvst.so defines its exported IID_* constants from the same list (zuvstwrap/guids.cpp),
// so that a host linking that library alone still finds them.
#ifndef ZUVST_ZUVSTPS_IDENTIFIERS_H
#define ZUVST_ZUVSTPS_IDENTIFIERS_H

#include "zuvst/interfaces.h"

// Interface, then the identifier's fields as the public header's comments spell them.
#define ZUPS_IDENTIFIERS(X)                                                                                            \
    X(IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)                            \
    X(IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)                       \
    X(IStream, 0x0000000C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)                             \
    X(IZuVstEffectFactory, 0x5C2A7E91, 0x3B6D, 0x4F08, 0x9E, 0x14, 0x7A, 0x0C, 0x2B, 0x5D, 0x61, 0xF3)                 \
    X(IZuVstEffect, 0xA17F0C3E, 0x62B9, 0x4D85, 0xB3, 0xC2, 0x19, 0xE4, 0xF7, 0xA0, 0x8D, 0x56)                        \
    X(IZuVstMaster, 0x7B94E2D1, 0x8C05, 0x4A6F, 0x91, 0xD3, 0xE2, 0x5C, 0x0F, 0x4B, 0x8A, 0x17)                        \
    X(IZuVstEffect2, 0x3E8D51A6, 0x0F47, 0x4C92, 0xA5, 0x1B, 0x6E, 0xD2, 0x93, 0x4F, 0x07, 0xC8)                       \
    X(IZuVstMaster2, 0xC46B2F07, 0x9A31, 0x4E5D, 0x8B, 0x72, 0x1D, 0xF0, 0x3C, 0x6A, 0xE5, 0x94)                       \
    X(IZuVstEffect3, 0x48418AFB, 0x2086, 0x4917, 0x98, 0x07, 0xD1, 0x1C, 0xA0, 0x21, 0x96, 0x6C)

namespace zuvst::ps {

// Only the interfaces listed above have one: IidOf of any other fails to compile.
template <class I> struct InterfaceId;
#define ZUPS_INTERFACE_ID(I, d1, d2, d3, ...)                                                                          \
    template <> struct InterfaceId<I> {                                                                                \
        static constexpr IID value {d1, d2, d3, {__VA_ARGS__}};                                                        \
    };
ZUPS_IDENTIFIERS(ZUPS_INTERFACE_ID)
#undef ZUPS_INTERFACE_ID

template <class I> constexpr const IID& IidOf() { return InterfaceId<I>::value; }

} // namespace zuvst::ps

#endif
