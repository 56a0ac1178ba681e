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

// After ERROR: why the daemon may have refused f's request.
void explain_refusal(Context &c, Failure &f);

} // namespace qxctl
