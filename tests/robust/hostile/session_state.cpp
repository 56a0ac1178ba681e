// SPDX-License-Identifier: MIT
#include "session_state.h"

#include "testutil.h"

namespace qxhostile
{

long long slack_ms()
{
    return qxtest::slow_machine() ? 20000 : 3000;
}

long long ms_since(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

tolk_pdu_type response_of(Kind k)
{
    switch (k) {
    case GET_U32:
    case GET_STR:
    case GET_BOOL:
    case GET_U64:
    case GET_MAC:
        return TOLK_GET_RESP;
    case SET_STR:
    case SET_U32:
        return TOLK_SET_RESP;
    case INFO:
    case INFO_IDX:
        return TOLK_INFO_RESP;
    case SUB_ON:
    case SUB_OFF:
        return TOLK_REG_RESP;
    default:
        return TOLK_LOCK_RESP;
    }
}

bool is_get(Kind k)
{
    // Rests on the order of Kind: the five get kinds stand first with GET_MAC last among them, so
    // a new get kind has to go before GET_MAC.
    return k <= GET_MAC;
}

Bytes initial_buffer(Kind k, uint32_t buflen)
{
    // Nonzero but for GET_BOOL, so a get that wrote zeros can be told from one that left its
    // buffer alone.
    return Bytes(buflen, k == GET_BOOL ? 0 : k == GET_U32 ? 0xA5 : 0x5A);
}

} // namespace qxhostile
