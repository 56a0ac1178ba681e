/* SPDX-License-Identifier: MIT */
// What the parts of a hostile session share: the record of every call, as
// the client thread that made it and the daemon side that saw it know it,
// and the notifications sent and delivered. The client driver fills a
// call's client side, the hostile daemon its daemon side, and the checks
// read both once every thread is done.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "hostile_session.h"
#include "qxlib/qx_pdu.h"
#include "qxlib/qxapi.h"

namespace qxhostile
{

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// The request timeout plus the engine's scan interval.
constexpr long long kBoundMs = 10000 + 500;
// The extra-data buffer of a field information call.
constexpr uint32_t kXtraLen = 16;

// What a call may take beyond kBoundMs on this machine.
long long slack_ms();
long long ms_since(Clock::time_point t0);

// The calls the client threads make.
enum Kind {
    GET_U32,
    GET_STR,
    GET_BOOL,
    GET_U64,
    GET_MAC,
    SET_STR,
    SET_U32,
    INFO,
    INFO_IDX,
    SUB_ON,
    SUB_OFF,
    LOCK,
    UNLOCK,
    SET_CB,
    KIND_COUNT
};

// The answer type that completes a call of kind k.
tolk_pdu_type response_of(Kind k);
bool is_get(Kind k);
// What a get's buffer holds before the call.
Bytes initial_buffer(Kind k, uint32_t buflen);

struct CallRec {
    Kind kind;
    std::string table;   // unique per call: how the daemon side tells calls apart
    uint32_t buflen = 0; // a get's buffer; INFO_IDX: its name buffer
    int exptype = 0;
    Clock::time_point start;
    // Daemon side.
    bool received = false;
    bool completed = false;
    std::unique_ptr<tolk_pdu> answer;
    // Client side.
    bool done = false;
    qx_error result = QX_OK;
    long long ms = 0;
    Bytes buf; // a get's buffer, INFO's extra data, INFO_IDX's name buffer
    int out_type = -7;
    uint32_t out_maxlen = 0xDEAD;
};

// A notification: table, index, field.
using NtfKey = std::tuple<std::string, int, std::string>;

struct Session {
    void *h = nullptr;
    int fd = -1; // the daemon side of the handle's connection
    uint32_t seed = 0;
    Outcome out;

    std::mutex mu; // calls and the daemon's view of them
    std::vector<std::unique_ptr<CallRec>> calls;
    std::map<std::string, CallRec *> by_table;
    std::map<uint32_t, CallRec *> by_corr;
    std::atomic<bool> stop{false};
    std::atomic<int> clients_done{0};
    bool ended = false; // an empty packet was sent

    std::mutex ntf_mu;
    std::map<NtfKey, int> sent, delivered;
    std::atomic<int> inside{0}; // notification callbacks running
    std::atomic<int> errcb{0};

    Bytes rx = Bytes(TOLK_MAX_PACKET + 16);
    std::unique_ptr<tolk_pdu> scratch = std::make_unique<tolk_pdu>();

    // Keeps the first violation found.
    void fail(const std::string &what)
    {
        if (out.violation.empty())
            out.violation = what;
    }
};

} // namespace qxhostile
