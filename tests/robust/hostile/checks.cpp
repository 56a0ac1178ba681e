// SPDX-License-Identifier: MIT
#include "checks.h"

#include <string.h>

#include <algorithm>

#include "brumoidefs.h"
#include "testutil.h"

namespace qxhostile
{

namespace
{

// Works out from the recorded answer what each client call should have returned and left in its
// buffers, and reports any difference through Session::fail. check_calls takes each record through
// check_call, which looks at completion, time, result, buffer and out-parameters in that order.
// check_notifications compares the counts of delivered and sent notifications. The threads must be
// done and the session's mu held, since the records are read without further locking.
qx_error mapped(int code)
{
    // Indexed by the answer's code: 2 gives QX_TOO_LONG, while -1 or 6 falls outside the table and
    // gives QX_UNKNOWN_ERROR.
    static const qx_error map[6] = {QX_OK, QX_NOSUCH_ITEM, QX_TOO_LONG, QX_ERROR, QX_WRONG_TYPE, QX_ENCODING};
    return code >= 0 && code < 6 ? map[code] : QX_UNKNOWN_ERROR;
}

qx_error expected_result(const CallRec &r)
{
    // Setting the callback sends no request, so it succeeds without an answer.
    if (r.kind == SET_CB)
        return QX_OK;
    if (!r.completed)
        return QX_SHUTDOWN;
    const tolk_pdu &a = *r.answer;
    if (is_get(r.kind) && a.resp_code == BRUMO_RESP_CODE_OK) {
        qx_error e = a.value_len > r.buflen ? QX_TOO_LONG : QX_OK;
        // A wrong type outranks a value that is too long: 9 bytes for a 5-byte buffer give
        // QX_TOO_LONG only if the type matches.
        return a.type != r.exptype ? QX_WRONG_TYPE : e;
    }
    return mapped(a.resp_code);
}

// What the call's buffer must hold afterwards.
Bytes expected_buffer(const CallRec &r)
{
    const tolk_pdu *a = r.completed ? r.answer.get() : nullptr;
    if (is_get(r.kind)) {
        Bytes b = initial_buffer(r.kind, r.buflen);
        // The type is not looked at: a value that fits is expected in the buffer even when the
        // call returns QX_WRONG_TYPE.
        if (!a || a->resp_code != BRUMO_RESP_CODE_OK || a->value_len > r.buflen)
            return b;
        if (r.kind == GET_BOOL)
            return {uint8_t(a->value_len > 0 && a->value[0] != 0)};
        // The rest of the buffer is expected as zeros: 3 bytes in a buffer of 8 are followed by 5
        // zeros.
        std::fill(b.begin(), b.end(), 0);
        std::copy(a->value, a->value + a->value_len, b.begin());
        return b;
    }
    if (r.kind == INFO) {
        Bytes b(kXtraLen, 0x5A);
        // Strictly less, so a zero byte always follows the text; a value of exactly kXtraLen bytes
        // leaves the buffer untouched.
        if (a && a->value_len < kXtraLen) {
            std::fill(b.begin(), b.end(), 0);
            std::copy(a->value, a->value + a->value_len, b.begin());
        }
        return b;
    }
    if (r.kind == INFO_IDX) {
        Bytes b(r.buflen + 1, 0x5A);
        if (a && r.buflen > 0) {
            // Room is kept for the NUL: with buflen 5 and a 9-character name, 4 characters are
            // copied, b[4] is 0 and the extra byte b[5] must still be 0x5A.
            size_t n = std::min<size_t>(strnlen(a->fldname, TOLK_NAME_SIZE), r.buflen - 1);
            std::copy(a->fldname, a->fldname + n, b.begin());
            b[n] = 0;
        }
        return b;
    }
    return {};
}

// A field information call's type and length out-parameters.
void check_info_outputs(Session &s, const CallRec &r)
{
    // Without an answer the out-parameters must still hold the values that Reply in
    // client_driver.cpp starts them with.
    int type = r.completed ? r.answer->type : -7;
    uint32_t maxlen = r.completed ? r.answer->value_len : 0xDEAD;
    if (r.out_type != type || r.out_maxlen != maxlen)
        s.fail("call " + r.table + " gave type " + std::to_string(r.out_type) + " and length " +
               std::to_string(r.out_maxlen) + ", expected " + std::to_string(type) + " and " +
               std::to_string(maxlen));
}

void check_call(Session &s, const CallRec &r)
{
    if (!r.done) {
        s.fail("call " + r.table + " never returned");
        return;
    }
    if (r.ms > kBoundMs + slack_ms())
        s.fail("call " + r.table + " took " + std::to_string(r.ms) + " ms");
    // Only a call that waited out its whole deadline may have timed out.
    if (r.result == QX_TIMEOUT && r.ms >= 10000)
        return;
    qx_error want = expected_result(r);
    if (r.result != want) {
        s.fail("call " + r.table + " (kind " + std::to_string(r.kind) + ") returned " +
               std::to_string(r.result) + ", expected " + std::to_string(want) +
               (r.completed ? "" : " (never answered)"));
        // The buffer is not compared after a wrong result, as its expected content rests on the
        // same answer.
        return;
    }
    const bool has_buffer = is_get(r.kind) || r.kind == INFO || r.kind == INFO_IDX;
    Bytes buf = expected_buffer(r);
    if (has_buffer && r.buf != buf)
        s.fail("call " + r.table + " left its buffer as " + qxtest::hex(r.buf) + ", expected " +
               qxtest::hex(buf));
    if (r.kind == INFO || r.kind == INFO_IDX)
        check_info_outputs(s, r);
}

} // namespace

void check_calls(Session &s)
{
    for (auto &c : s.calls)
        check_call(s, *c);
}

void check_notifications(Session &s)
{
    // Taken while mu is held, the same order as in the daemon's note_effect; the reverse order
    // elsewhere could deadlock.
    std::lock_guard<std::mutex> g(s.ntf_mu);
    for (auto &kv : s.delivered) {
        s.out.ntf_delivered += kv.second;
        auto it = s.sent.find(kv.first);
        int sent = it == s.sent.end() ? 0 : it->second;
        // Only a surplus fails: 3 sent and 2 delivered passes, 2 sent and 3 delivered does not.
        if (kv.second > sent)
            s.fail("notification " + std::get<0>(kv.first) + "[" + std::to_string(std::get<1>(kv.first)) +
                   "]." + std::get<2>(kv.first) + " delivered " + std::to_string(kv.second) +
                   " times, sent " + std::to_string(sent));
    }
}

} // namespace qxhostile
