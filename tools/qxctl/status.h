/* SPDX-License-Identifier: MIT */
// qxctl's exit statuses: 0 success; usage_error for bad arguments or a value
// text that does not read as the field's type; no_daemon when the daemon
// cannot be reached; incomplete for a dump cut short by its bound;
// error_base + the qx_error of a failed request otherwise, so every
// qx_error has a status of its own; access_refused for
// an ERROR that qxd says was a refusal by its access rules.
#pragma once

#include "qxlib/qxapi.h"

namespace qxctl
{

constexpr int usage_error = 2;
constexpr int no_daemon = 3;
// A dump that stopped at --max-rows while the daemon had more rows.
constexpr int incomplete = 4;
constexpr int error_base = 10;
// An ERROR that qxd's own tables tell to be a refusal by access rules.
constexpr int access_refused = 20;

inline int exit_status(qx_error e)
{
    return e == QX_OK ? 0 : error_base + static_cast<int>(e);
}

} // namespace qxctl
