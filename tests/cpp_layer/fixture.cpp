// SPDX-License-Identifier: MIT
#include "fixture.h"

#include <cstdio>

namespace cpplayer
{

// An empty reason string counts as success, and SetUp asserts on the result.
bool Daemon::start()
{
    std::string why =
        qxtest::start_qxd(proc_, {QX_TEST_QXD, socket_, QX_TEST_SCHEMA, "", {"--quiet"}}, "", "");
    if (!why.empty())
        std::fprintf(stderr, "qxd: %s\n", why.c_str());
    return why.empty();
}

// Runs again from the destructor, with SIGKILL, even after an explicit stop.
void Daemon::stop(int sig)
{
    proc_.signal(sig);
    proc_.wait();
}

} // namespace cpplayer
