// SPDX-License-Identifier: MIT
#include "saver.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qxd
{

namespace
{

constexpr int kSaveNice = 10;

} // namespace

Saver::~Saver()
{
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> g(mtx_);
            quit_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    for (int fd : pipe_)
        if (fd >= 0)
            close(fd);
}

bool Saver::start(std::string &err)
{
    if (pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
        err = std::string("cannot make a pipe for the saves: ") + std::strerror(errno);
        return false;
    }
    // The signals that stop or save are read from the poll loop's
    // signalfd: one left unblocked here would end the process instead.
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &e) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        err = std::string("cannot start the thread for the saves: ") + e.what();
        return false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_setname_np(thread_.native_handle(), "qxd-save");
    return true;
}

void Saver::begin(Snapshot s)
{
    snapshot_ = std::move(s);
    {
        std::lock_guard<std::mutex> g(mtx_);
        requested_ = true;
        ended_ = false;
    }
    cv_.notify_one();
}

bool Saver::finish(bool wait, bool &ok, std::string &err)
{
    char drain[16];
    while (read(pipe_[0], drain, sizeof drain) > 0) {
    }
    {
        std::unique_lock<std::mutex> g(mtx_);
        if (wait)
            cv_.wait(g, [this] { return ended_; });
        if (!ended_)
            return false;
        ended_ = false;
        ok = ok_;
        err = err_;
    }
    snapshot_.reset();
    return true;
}

void Saver::run()
{
    // On a device with one CPU the saves give way to the requests: the loop
    // wakes to each one and takes the CPU at once. Should this fail, saves
    // run at the loop's priority, as everything else would.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kSaveNice);
    std::unique_lock<std::mutex> g(mtx_);
    for (;;) {
        cv_.wait(g, [this] { return requested_ || quit_; });
        if (!requested_)
            return;
        requested_ = false;
        g.unlock();
        std::string err;
        bool ok = file_.save(*snapshot_, err);
        g.lock();
        ok_ = ok;
        err_ = err;
        ended_ = true;
        cv_.notify_all();
        char b = 1;
        // A full pipe already holds a wake-up.
        ssize_t r = write(pipe_[1], &b, 1);
        (void)r;
    }
}

} // namespace qxd
