/* SPDX-License-Identifier: MIT */
// What the tests of the C++ layer share: the reference daemon qxd, run as a
// child process on a private socket, a fixture that starts it, and a record
// of the notifications a callable saw.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "qxlib/qx.hpp"
#include "testutil.h"

namespace cpplayer
{

// qxd serving examples/schema.json on a private socket; under the cross
// emulator in the ARM build.
class Daemon
{
  public:
    explicit Daemon(std::string socket) : socket_(std::move(socket)) {}
    ~Daemon() { stop(SIGKILL); }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    bool start();
    void stop(int sig);

  private:
    std::string socket_;
    qxtest::ChildProcess proc_;
};

class CppLayer : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(daemon_.start()); }

    qx::client open()
    {
        auto c = qx::client::open(sock_);
        EXPECT_TRUE(c) << c.message();
        return c ? std::move(*c) : qx::client();
    }

    qxtest::TempDir dir_;
    std::string sock_ = dir_.file("sock");
    Daemon daemon_{sock_};
};

// Short waits between reconnect attempts, so that a restart is noticed soon.
inline qx::client_options fast_reconnect(const std::string &sock)
{
    using namespace std::chrono_literals;
    qx::client_options o;
    o.socket_path = sock;
    o.reconnect_first = 10ms;
    o.reconnect_max = 50ms;
    return o;
}

// Notifications as a callable sees them, from any thread.
struct Seen {
    std::mutex m;
    std::vector<std::tuple<std::string, unsigned, std::string>> v;

    void add(std::string_view table, unsigned index, std::string_view field)
    {
        std::lock_guard<std::mutex> g(m);
        v.emplace_back(table, index, field);
    }
    bool has(const std::string &table, unsigned index, const std::string &field)
    {
        std::lock_guard<std::mutex> g(m);
        return std::find(v.begin(), v.end(), std::make_tuple(table, index, field)) != v.end();
    }
};

} // namespace cpplayer
