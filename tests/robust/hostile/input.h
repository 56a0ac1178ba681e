/* SPDX-License-Identifier: MIT */
// The session's script: the fuzzer's or the seeded test's bytes, read in
// order by the hostile daemon. Past its end it reads as zeros (and, for
// byte runs, a fixed pattern), so every script is a whole session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qxhostile
{

class Input
{
  public:
    Input(const uint8_t *d, size_t n) : d_(d), n_(n) {}
    bool empty() const { return pos_ >= n_; }
    uint8_t byte();
    // Four bytes, big-endian.
    uint32_t u32();
    // n bytes: the input's while it lasts, then a fixed pattern.
    std::vector<uint8_t> bytes(size_t n);

  private:
    const uint8_t *d_;
    size_t n_;
    size_t pos_ = 0;
};

} // namespace qxhostile
