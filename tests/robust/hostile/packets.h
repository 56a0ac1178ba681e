/* SPDX-License-Identifier: MIT */
// The packets the hostile daemon sends, decoded from the script: answers
// (valid ones, or with any code, type and length), damaged copies,
// notifications with extreme names and indexes, answers to nobody.
#pragma once

#include <cstdint>
#include <map>

#include "input.h"
#include "session_state.h"

namespace qxhostile
{

// The wire form of p; empty when the encoder refuses it.
Bytes encode(const tolk_pdu &p);

// An answer to r; with `valid` one that the call takes as success.
tolk_pdu make_answer(Input &in, const CallRec &r, uint32_t corr, bool valid);

// Damages b in one to three ways: flipped bits, a cut, items appended or
// repeated, another type letter, bytes overwritten. Never empties it.
void mutate(Input &in, Bytes &b);

// A notification written by hand, its names up to 200 bytes long.
Bytes make_notification(Input &in);

// An answer of any type to an odd, spent or small correlator, maybe
// damaged. by_corr: the calls the daemon side has read.
Bytes make_stray_answer(Input &in, const std::map<uint32_t, CallRec *> &by_corr);

} // namespace qxhostile
