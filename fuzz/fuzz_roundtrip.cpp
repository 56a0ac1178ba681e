// SPDX-License-Identifier: MIT
// Records built from the input, within the limits a builder keeps (names
// cut to 63 bytes and terminated, value_len within the value area where a
// value is written), must encode, parse back to exactly the fields their
// type carries, and fit a buffer of exactly their length but not one byte
// less.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "brumoidefs.h"
#include "pdu_model.h"

namespace
{

struct Input {
    const uint8_t *p;
    size_t n;

    uint8_t byte()
    {
        if (n == 0)
            return 0;
        n--;
        return *p++;
    }
    uint32_t number(int bytes)
    {
        uint32_t v = 0;
        for (int i = 0; i < bytes; i++)
            v = v << 8 | byte();
        return v;
    }
    void name(char *dst)
    {
        size_t len = byte() % TOLK_NAME_SIZE;
        for (size_t i = 0; i < len; i++)
            dst[i] = static_cast<char>(byte());
        dst[len] = '\0';
    }
};

void check(bool ok)
{
    if (!ok)
        abort();
}

uint8_t g_out[TOLK_MAX_PACKET];
uint8_t g_again[TOLK_MAX_PACKET];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static tolk_pdu rec, got, want;
    Input in{data, size};

    // Everything the type does not carry, and the bytes after each name's
    // NUL, hold garbage: none of it may reach the wire.
    memset(&rec, in.byte(), sizeof rec);
    uint32_t type = in.byte() % (TOLK_NTF + 1);
    memcpy(&rec.req, &type, sizeof type);
    uint8_t flags = in.byte();
    rec.correlator = in.number(4);
    rec.index = static_cast<int32_t>(in.number(4));
    rec.fldindex = in.byte();
    rec.resp_code = in.byte();
    rec.type = static_cast<uint16_t>(in.number(2));
    if (flags & 1)
        rec.type &= 0x0F; // mostly real value types, enum among them
    rec.onoff = in.byte();
    rec.value_len = static_cast<uint16_t>(in.number(2));
    in.name(rec.tblname);
    in.name(rec.fldname);
    if (pdumodel::pdu_carries(rec).value) {
        rec.value_len %= TOLK_VALUE_SIZE + 1;
        size_t take = in.n < rec.value_len ? in.n : rec.value_len;
        memcpy(rec.value, in.p, take);
    }
    check(pdumodel::pdu_encodable(rec));

    int n = brumo_encode_pdu(g_out, sizeof g_out, &rec);
    check(n > 0 && n <= 4259);

    check(brumo_parse_pdu(g_out, static_cast<uint32_t>(n), &got) == 0);
    pdumodel::pdu_carried(rec, &want);
    check(memcmp(&got, &want, sizeof want) == 0);

    // The same bytes from the record with everything uncarried cleared.
    check(brumo_encode_pdu(g_again, sizeof g_again, &want) == n);
    check(memcmp(g_out, g_again, static_cast<size_t>(n)) == 0);

    // Exactly sized heap buffers, so a write past the end is caught.
    uint8_t *exact = static_cast<uint8_t *>(malloc(static_cast<size_t>(n)));
    check(brumo_encode_pdu(exact, static_cast<uint32_t>(n), &rec) == n);
    check(memcmp(exact, g_out, static_cast<size_t>(n)) == 0);
    free(exact);
    uint8_t *shorter = static_cast<uint8_t *>(malloc(static_cast<size_t>(n - 1)));
    check(brumo_encode_pdu(shorter, static_cast<uint32_t>(n - 1), &rec) == -1);
    free(shorter);
    return 0;
}
