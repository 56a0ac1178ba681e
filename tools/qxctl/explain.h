/* SPDX-License-Identifier: MIT */
// What qxctl finds out about a refused request before it reports it. Each
// explanation asks the daemon only after a failure, with requests that
// every daemon answers, so a request that succeeds costs nothing more.
#pragma once

#include "report.h"
#include "session.h"

namespace qxctl
{

// After NOT_FOUND: which of the table, row and field that f names the
// daemon lacks, asked with field information by number: field 0 of f's row,
// then field 0 of the table's row 0. Sets f.detail ("no row 3 in table t")
// and the JSON member "missing" ("table", "row" or "field"); leaves f as it
// is when the answers do not tell.
void explain_not_found(Context &c, Failure &f);

// After ERROR: why the daemon refused f's request, as far as qxd's own
// tables tell: the reason qxd noted in this connection's row of
// qxd.clients, and for a lock the holder from qxd.locks ("table wifi is
// locked by pid 1234 (qxctl)"). A refusal by access rules gets the status
// access_refused. With another daemon, only that it refused.
void explain_refusal(Context &c, Failure &f);

// After SHUTDOWN before any answer: the daemon closed the connection at
// once, which qxd does to a connection beyond its limits; says so and
// where to look.
void explain_closed_at_once(Failure &f);

} // namespace qxctl
