// SPDX-License-Identifier: MIT
// A live handle against a daemon that sends whatever the input says, while
// client threads issue every kind of request (tests/robust/hostile).
// Any broken invariant aborts with its description; sanitizer reports and
// hangs are found by the fuzzer itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "hostile_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Long inputs only repeat what short ones reach, slower.
    if (size > 8192)
        return 0;
    qxhostile::Outcome o = qxhostile::run_session(data, size);
    if (!o.violation.empty()) {
        fprintf(stderr, "hostile daemon: %s\n", o.violation.c_str());
        abort();
    }
    return 0;
}
