// SPDX-License-Identifier: MIT
// The hostile-daemon session (hostile_session.h) run on a fixed set of
// seeded inputs, so that every build checks the same ground the fuzzer
// covers at random: mixed scripts, floods of notifications, garbage only,
// answers only, and scripts that end the connection early.
#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostile_session.h"
#include "mirror_reads.h"
#include "robust.h"
#include "testutil.h"

using namespace qxrobust;

namespace
{

using Bytes = std::vector<uint8_t>;

// A script whose action bytes come from `ops` (chosen at random among
// them) and whose other bytes are random.
Bytes script(uint32_t seed, size_t len, const std::vector<uint8_t> &ops)
{
    std::mt19937 rng(seed);
    Bytes b(len);
    for (size_t i = 0; i < len; ++i)
        b[i] = uint8_t(rng());
    // Every eighth byte or so is an action: steer those.
    if (!ops.empty())
        for (size_t i = 0; i < len; i += 1 + rng() % 8)
            b[i] = ops[rng() % ops.size()];
    return b;
}

struct Totals {
    int sessions = 0, calls = 0, answered = 0, packets = 0, ntf_sent = 0, ntf_delivered = 0, lost = 0,
        ended = 0;
};

// Runs one session; the notifications it lost must each have their line.
void run(const Bytes &in, Totals &t, const std::string &what)
{
    qxhostile::Outcome o;
    std::string err;
    {
        qxtest::StderrCapture cap;
        o = qxhostile::run_session(in.data(), in.size());
        err = cap.text();
    }
    EXPECT_EQ(o.violation, "") << what;
    int lost = count_lines(err, "QXAPI - Lost notification");
    EXPECT_EQ(o.ntf_delivered + lost, o.ntf_sent) << what << ": notifications lost without their line\n"
                                                  << err;
    ++t.sessions;
    t.calls += o.calls;
    t.answered += o.answered;
    t.packets += o.packets;
    t.ntf_sent += o.ntf_sent;
    t.ntf_delivered += o.ntf_delivered;
    t.lost += lost;
    t.ended += o.ended_by_empty_packet;
}

std::string summary(const Totals &t)
{
    return std::to_string(t.sessions) + " sessions, " + std::to_string(t.calls) + " calls (" +
           std::to_string(t.answered) + " answered), " + std::to_string(t.packets) + " daemon packets, " +
           std::to_string(t.ntf_sent) + " notifications (" + std::to_string(t.ntf_delivered) +
           " delivered, " + std::to_string(t.lost) + " lost with their line), " + std::to_string(t.ended) +
           " ended by an empty packet";
}

const char *const kChecks =
    "calls within 10.5 s + slack, each result and buffer as the answer that completed it "
    "implies (QX_SHUTDOWN otherwise), notifications only as sent, lost ones reported, "
    "error callback once, no thread left";

} // namespace

// Random scripts of every action, the empty packet included now and then.
TEST(RobustHostile, SeededMixedScripts)
{
    const int n = scaled(120, 6);
    Totals t;
    for (int i = 0; i < n; ++i)
        run(script(1000 + i, 64 + (i * 37) % 1500, {}), t, "seed " + std::to_string(1000 + i));
    report(summary(t), kChecks);
}

// Each kind of action on its own, so that none is drowned by the others.
TEST(RobustHostile, SeededSingleActionScripts)
{
    struct Mix {
        const char *name;
        std::vector<uint8_t> ops;
    } mixes[] = {
        {"answers", {0, 1, 2, 3, 9}},      {"notification floods", {4, 5, 4 + 10, 5 + 10}},
        {"stray answers", {6, 16, 0}},     {"garbage", {7, 17, 27, 0}},
        {"oversized packets", {8, 18, 0}}, {"early end", {0, 4, 9, 0xFF}},
    };
    const int per = scaled(12, 4);
    Totals t;
    std::string names;
    for (const Mix &m : mixes) {
        for (int i = 0; i < per; ++i)
            run(script(7000 + i, 200 + i * 53, m.ops), t, std::string(m.name) + " " + std::to_string(i));
        names += std::string(names.empty() ? "" : ", ") + m.name;
    }
    report(summary(t) + " (" + names + ")", kChecks);
}

// The seed corpus the fuzzer starts from, and the empty input.
TEST(RobustHostile, EmptyAndTinyInputs)
{
    Totals t;
    run({}, t, "empty input");
    run({0xFF}, t, "only an empty packet");
    run({4, 0, 0, 0, 0, 0, 0, 0}, t, "one notification");
    report(summary(t), kChecks);
}

// A daemon that answers a mirror's reads wrongly: the mirror reports it as
// the field's result and reads again only for a notification, never at once
// (a read per notification at most, besides the first), in both modes.
TEST(RobustHostile, MirrorReadsAnsweredWrongly)
{
    using qxhostile::MirrorAnswer;
    const uint32_t timeout_ms = qxtest::slow_machine() ? 1500 : 300;
    const int notifications = 5;
    struct Case {
        const char *what;
        MirrorAnswer how;
        qx_error result;
        qx_mirror_state state;
    } cases[] = {
        {"refused as the wrong type", MirrorAnswer::WRONG_TYPE, QX_WRONG_TYPE, QX_MIRROR_COMPLETE},
        {"not found", MirrorAnswer::NOT_FOUND, QX_NOSUCH_ITEM, QX_MIRROR_COMPLETE},
        {"a value of another type", MirrorAnswer::OTHER_VALUE_TYPE, QX_WRONG_TYPE, QX_MIRROR_COMPLETE},
        // No answer is no read: the field stays unread, its status says why.
        {"never answered", MirrorAnswer::NEVER, QX_TIMEOUT, QX_MIRROR_FILLING},
    };
    for (bool loop : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (loop ? ", loop mode" : ""));
            qxhostile::MirrorReadsOutcome o =
                qxhostile::run_mirror_reads(c.how, loop, timeout_ms, notifications);
            EXPECT_EQ(o.notifications, notifications);
            EXPECT_GE(o.reads, 1);
            EXPECT_LE(o.reads, 1 + o.notifications) << "the mirror read again without a notification";
            EXPECT_EQ(o.result, c.result);
            EXPECT_EQ(o.status_result, c.result);
            EXPECT_EQ(o.state, c.state);
            EXPECT_EQ(o.changed_calls, 1) << "told once of the fault, not at every read";
        }
    }
}
