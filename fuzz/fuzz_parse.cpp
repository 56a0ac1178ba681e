// SPDX-License-Identifier: MIT
// Arbitrary bytes into the parser. Whatever it accepts must survive a round
// trip: re-encoded into a packet-sized buffer and parsed again, it is
// accepted again with the same carried fields, and encodes to the same
// bytes a second time.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "brumoidefs.h"
#include "pdu_model.h"

namespace
{

uint8_t g_out[TOLK_MAX_PACKET];
uint8_t g_again[TOLK_MAX_PACKET];

void check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static tolk_pdu first, second, want;
    if (size > UINT32_MAX)
        return 0;
    int r = brumo_parse_pdu(data, static_cast<uint32_t>(size), &first);
    check(r == 0 || r == -1 || r == -3 || r == -8 || r == -10);
    if (r != 0)
        return 0;
    check(pdumodel::pdu_type(first) <= TOLK_NTF);

    int n = brumo_encode_pdu(g_out, sizeof g_out, &first);
    // A parsed record may hold a value_len up to 65535 from an "L" item; in a
    // type that writes a value the encoder refuses it rather than read past
    // the value area.
    if (!pdumodel::pdu_encodable(first)) {
        check(n == -1);
        return 0;
    }
    check(n > 0 && n <= 4259);

    check(brumo_parse_pdu(g_out, static_cast<uint32_t>(n), &second) == 0);
    pdumodel::pdu_carried(first, &want);
    check(memcmp(&second, &want, sizeof want) == 0);

    int n2 = brumo_encode_pdu(g_again, sizeof g_again, &second);
    check(n2 == n && memcmp(g_out, g_again, static_cast<size_t>(n)) == 0);
    return 0;
}
