// SPDX-License-Identifier: MIT
// What the tests of a handle's options share: a daemon that can be stopped
// and started again on its path, a notification callback that holds its
// thread, and the clock and capture helpers around opening.
#ifndef QXLIB_TESTS_TEST_API_SUPPORT_H
#define QXLIB_TESTS_TEST_API_SUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "qxapi_internal.h"
#include "qxlib/qxapi.h"
#include "testutil.h"

namespace apitest
{

using Clock = std::chrono::steady_clock;

inline long ms_since(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// qx_open(&o), with what it wrote to standard error in err.
inline void *open_telling(const qx_options &o, std::string &err)
{
    qxtest::StderrCapture cap;
    void *h = qx_open(&o);
    err = cap.text();
    return h;
}

inline sockaddr_un address_of(const std::string &path)
{
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

// A daemon that can be stopped and started again on the same path, as a
// restarted qxd is (the library's server call keeps its lock for the life
// of the process, so it cannot serve here). It answers every request with
// OK (a get with the number 7) and sends notifications on request; it keeps
// nothing on the heap per request, so the library's blocks can be counted
// while it serves.
class Restartable
{
  public:
    explicit Restartable(std::string path) : path_(std::move(path)) { conns_.reserve(kMaxConns); }
    ~Restartable() { stop(); }

    void start()
    {
        lfd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_GE(lfd_, 0);
        unlink(path_.c_str());
        sockaddr_un a = address_of(path_);
        ASSERT_EQ(bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(listen(lfd_, 64), 0);
        ASSERT_EQ(pipe2(wake_, O_CLOEXEC | O_NONBLOCK), 0);
        quit_ = false;
        subscriptions_ = 0;
        thr_ = std::thread([this] { loop(); });
    }

    // Closes every connection and the socket; the path goes too, so that a
    // connect is refused until the next start.
    void stop()
    {
        if (lfd_ < 0)
            return;
        quit_ = true;
        char c = 'q';
        (void)!write(wake_[1], &c, 1);
        thr_.join();
        std::lock_guard<std::mutex> g(mtx_);
        for (int fd : conns_)
            close(fd);
        conns_.clear();
        close(lfd_);
        close(wake_[0]);
        close(wake_[1]);
        lfd_ = -1;
        unlink(path_.c_str());
    }

    // To every open connection.
    void notify_all(const char *table, int index, const char *field)
    {
        tolk_pdu n;
        memset(&n, 0, sizeof n);
        n.req = TOLK_NTF;
        snprintf(n.tblname, sizeof n.tblname, "%s", table);
        snprintf(n.fldname, sizeof n.fldname, "%s", field);
        n.index = index;
        std::lock_guard<std::mutex> g(mtx_);
        for (int fd : conns_)
            (void)qx_send_pdu(fd, &n);
    }

    // Subscriptions of table are refused with NOT_FOUND (empty: none).
    void refuse_subscriptions_of(const std::string &table)
    {
        std::lock_guard<std::mutex> g(mtx_);
        refused_ = table;
    }

    // While on, subscriptions get no answer.
    void hold_subscriptions(bool hold) { hold_subscriptions_ = hold; }

    // Subscriptions received since the last start.
    int subscriptions() { return subscriptions_; }

    int open_count()
    {
        std::lock_guard<std::mutex> g(mtx_);
        return static_cast<int>(conns_.size());
    }

  private:
    static constexpr size_t kMaxConns = 256;

    void loop()
    {
        pollfd p[kMaxConns + 2];
        for (;;) {
            size_t n = 0;
            p[n++] = {wake_[0], POLLIN, 0};
            p[n++] = {lfd_, POLLIN, 0};
            {
                std::lock_guard<std::mutex> g(mtx_);
                for (int fd : conns_)
                    p[n++] = {fd, POLLIN, 0};
            }
            if (poll(p, n, -1) < 0)
                continue;
            if (quit_)
                return;
            if (p[1].revents & POLLIN) {
                int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
                std::lock_guard<std::mutex> g(mtx_);
                if (fd >= 0 && conns_.size() < kMaxConns)
                    conns_.push_back(fd);
                else if (fd >= 0)
                    close(fd);
            }
            for (size_t i = 2; i < n; ++i)
                if (p[i].revents != 0)
                    serve(p[i].fd);
        }
    }

    void serve(int fd)
    {
        tolk_pdu req;
        int rc = qx_rx_pdu(fd, &req, 1);
        if (rc < 0) {
            std::lock_guard<std::mutex> g(mtx_);
            for (size_t i = 0; i < conns_.size(); ++i)
                if (conns_[i] == fd) {
                    close(fd);
                    conns_.erase(conns_.begin() + static_cast<long>(i));
                    break;
                }
            return;
        }
        if (rc == 0)
            return;
        tolk_pdu rsp = req;
        rsp.req = static_cast<tolk_pdu_type>(req.req + 1);
        rsp.resp_code = 0;
        if (req.req == TOLK_REG) {
            subscriptions_++;
            if (hold_subscriptions_)
                return;
            std::lock_guard<std::mutex> g(mtx_);
            if (refused_ == req.tblname)
                rsp.resp_code = BRUMO_RESP_CODE_NOT_FOUND;
        }
        if (req.req == TOLK_GET) {
            const uint32_t seven = 7;
            rsp.type = QX_uint32_TYPE;
            memcpy(rsp.value, &seven, sizeof seven);
            rsp.value_len = sizeof seven;
        }
        std::lock_guard<std::mutex> g(mtx_);
        (void)qx_send_pdu(fd, &rsp);
    }

    std::string path_;
    int lfd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> quit_{false};
    std::atomic<bool> hold_subscriptions_{false};
    std::atomic<int> subscriptions_{0};
    std::string refused_; // under mtx_
    std::thread thr_;
    std::mutex mtx_;
    std::vector<int> conns_;
};

// A notification callback that holds its thread until opened. The test
// waits for every callback to have left (left, the callback's last step)
// before the gate goes.
struct Gate {
    std::mutex mtx;
    std::condition_variable cv;
    bool is_open = false;
    std::atomic<int> entered{0}, left{0};
    static void cb(const char *, int, const char *, void *up)
    {
        Gate *g = static_cast<Gate *>(up);
        {
            std::unique_lock<std::mutex> l(g->mtx);
            g->entered++;
            g->cv.wait(l, [&] { return g->is_open; });
        }
        g->left++;
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> l(mtx);
            is_open = true;
        }
        cv.notify_all();
    }
    bool all_left() const { return left.load() == entered.load(); }
};

// A restartable daemon on a private path, and what a test must leave as it
// found it: the library's threads gone, the descriptors back. Each fixture
// says in its own SetUp when the daemon starts.
class RestartableTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        daemon_.stop();
        EXPECT_TRUE(qxtest::library_threads_gone());
        EXPECT_TRUE(qxtest::wait_until([&] { return qxtest::count_fds() == base_fds_; }));
    }
    qxtest::TempDir dir_;
    std::string path_ = dir_.file("sock");
    Restartable daemon_{path_};
    int base_fds_ = 0;
};

} // namespace apitest

#endif
