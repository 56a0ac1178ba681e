// SPDX-License-Identifier: MIT
#include "log.h"

#include <cstdarg>
#include <cstdio>

namespace qxd
{

namespace
{
bool quiet_mode = false;

void vline(const char *fmt, va_list ap)
{
    // One fprintf per line, so lines stay whole when stderr is shared.
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::fprintf(stderr, "qxd: %s\n", buf);
}
} // namespace

void set_quiet(bool quiet)
{
    quiet_mode = quiet;
}

void info(const char *fmt, ...)
{
    if (quiet_mode)
        return;
    va_list ap;
    va_start(ap, fmt);
    vline(fmt, ap);
    va_end(ap);
}

void error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vline(fmt, ap);
    va_end(ap);
}

} // namespace qxd
