/* SPDX-License-Identifier: MIT */
// One session of a live handle against a hostile daemon, driven by a byte
// string: the fuzz target (fuzz/fuzz_hostile_daemon.cpp) and its seeded
// test (test_robust_hostile.cpp) both run it.
//
// Client threads issue every kind of request through the public API while
// the daemon side, played here on the accepted connection, reads their
// requests and sends whatever the bytes choose: answers with real or wrong
// correlators, types, codes and values, mutated answers, duplicates,
// notifications with extreme names and indexes, stray requests, garbage,
// packets over the 32768-byte limit, and now and then an empty packet
// (which ends the connection). Every packet sent is classified with the
// library's own parser, so the session knows which call each one must
// complete and which notification it must deliver.
//
// Checked: every call returns within its 10 s deadline plus the 500 ms
// scan interval plus a slack; its result, and for a get its buffer, is
// exactly what the answer that completed it implies (QX_SHUTDOWN when none
// did); every notification delivered was sent, as sent; the error callback
// runs once when the connection ends; qx_destroy gives back every thread.
//
// The parts: input.h reads the script, client_driver.h makes the calls,
// hostile_daemon.h and packets.h play the daemon, checks.h judges; what
// they share is in session_state.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qxhostile
{

struct Outcome {
    std::string violation; // empty: every invariant held
    int calls = 0;         // calls made, the closing barrier request included
    int answered = 0;      // calls completed by an answer (the rest by the end)
    int packets = 0;       // packets the daemon side sent
    int ntf_sent = 0;      // notifications the library accepted on the wire
    int ntf_delivered = 0; // callbacks run
    bool ended_by_empty_packet = false;
};

// Runs one session; never throws. A call that does not return within its
// bound aborts the process with a message, since nothing can end it.
Outcome run_session(const uint8_t *data, size_t size);

} // namespace qxhostile
