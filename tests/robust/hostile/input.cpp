// SPDX-License-Identifier: MIT
#include "input.h"

namespace qxhostile
{

uint8_t Input::byte()
{
    return pos_ < n_ ? d_[pos_++] : 0;
}

uint32_t Input::u32()
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = v << 8 | byte();
    return v;
}

std::vector<uint8_t> Input::bytes(size_t n)
{
    std::vector<uint8_t> b(n);
    // With one byte AB left and n = 3 the run is AB 31 32: the pattern follows i, not the read
    // position.
    for (size_t i = 0; i < n; ++i)
        b[i] = pos_ < n_ ? d_[pos_++] : uint8_t(0x30 + i % 40);
    return b;
}

} // namespace qxhostile
