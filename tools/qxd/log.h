/* SPDX-License-Identifier: MIT */
// qxd's standard error: one line per event, prefixed "qxd: ". Connection
// and refusal lines go through info() and are silenced by --quiet; error()
// is always printed.
#pragma once

namespace qxd
{

void set_quiet(bool quiet);
void info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace qxd
