/* SPDX-License-Identifier: MIT */
// A scriptable daemon for the client tests, built from the library's own
// server side (qx_server_socket_init, qx_rx_pdu, qx_send_pdu). It runs on a
// thread of its own in the test process, answers from a small table store
// and records every packet it receives, raw bytes included. Per test it can
// answer with a chosen code, type or value, late, twice, never, or hold
// answers to release them later in any order; send stray or unparsable
// packets and notifications; stop reading; shut a connection's read side;
// close the connections.
//
// The server function keeps its lock file open for the life of the
// process, so every instance needs a socket path of its own (TempDir).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <memory>

#include "daemon_commands.h"
#include "qxlib/qx_pdu.h"
#include "qxlib/qxapi.h"
#include "testutil.h"

namespace qxtest
{

using Bytes = std::vector<uint8_t>;

// Expected wire bytes, written by hand so tests do not lean on the codec
// they check: a type letter, then tag / 16-bit big-endian length / value
// items; numbers in the narrowest of 1, 2 or 4 bytes.
class Wire
{
  public:
    explicit Wire(char type) : b_{static_cast<uint8_t>(type)} {}
    Wire &str(char tag, const std::string &s);
    Wire &num(char tag, uint32_t v);
    Wire &raw(char tag, const Bytes &v);
    const Bytes &bytes() const { return b_; }
    operator Bytes() const { return b_; }

  private:
    Bytes b_;
};

// A notification message as a daemon sends it (a row index of 0 is not sent).
Bytes notification_bytes(const std::string &table, int index, const std::string &field);

// The memory image of a value, as the client sends it.
template <typename T> Bytes image(const T &v)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
    return Bytes(p, p + sizeof v);
}
inline Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// One packet as received.
struct Received {
    int conn;     // connection number, in accept order from 0
    Bytes raw;    // the packet's bytes
    bool parsed;  // the library's receive accepted it
    tolk_pdu pdu; // the parsed record (zeroed when not parsed)
};

// What the daemon does with one request. The answer starts from the
// store's (see TestDaemon); the overrides then apply in field order.
struct Reply {
    enum Action { Answer, Never, Hold };
    Action action = Answer;
    std::optional<int> code;      // resp_code
    std::optional<int> type;      // value type
    std::optional<Bytes> value;   // value bytes; sets value_len
    std::optional<int> value_len; // after value: e.g. an info's maximum length
    std::optional<std::string> fldname;
    int times = 1; // how often the answer is sent
    std::chrono::milliseconds delay{0};
    std::vector<Bytes> before; // raw packets sent just before the answer

    static Reply never()
    {
        Reply r;
        r.action = Never;
        return r;
    }
    static Reply hold()
    {
        Reply r;
        r.action = Hold;
        return r;
    }
    static Reply with_code(int c)
    {
        Reply r;
        r.code = c;
        return r;
    }
};

// Runs on the daemon thread for every parsed request that expects an
// answer; returns what to do with it.
using Handler = std::function<Reply(const Received &req)>;

class TestDaemon
{
  public:
    // Listens at path and starts serving; throws when it cannot listen.
    explicit TestDaemon(std::string path);
    ~TestDaemon();
    TestDaemon(const TestDaemon &) = delete;
    TestDaemon &operator=(const TestDaemon &) = delete;

    const std::string &path() const { return path_; }

    // The store. A get answers the entry's type and value (NOT_FOUND when
    // absent); a set stores its type and value and answers OK; an info
    // answers the entry's type, maxlen (default: the value's size), name
    // and, for an enum, the value as extra bytes. A field asked for by
    // number is the entry put with that number. Subscribe and lock answer OK.
    void put(const std::string &table, int index, const std::string &field, int type, const Bytes &value,
             int maxlen = -1, int number = -1);
    std::optional<std::pair<int, Bytes>> stored(const std::string &table, int index,
                                                const std::string &field);

    // Null restores the plain store answers.
    void set_handler(Handler h);

    std::vector<Received> received();
    size_t received_count();
    bool wait_received(size_t n, std::chrono::milliseconds tmo = std::chrono::seconds(20));

    // Answers kept by Reply::hold(), sent on release (in reverse order of
    // arrival when asked). Returns how many were sent.
    size_t held_count();
    size_t release_held(bool reverse);

    // Actions, run on the daemon thread; they return once done.
    void send(int conn, const tolk_pdu &pdu);
    void send_raw(int conn, const Bytes &bytes);
    void notify(int conn, const std::string &table, int index, const std::string &field);
    void stop_reading(bool stop);
    void shutdown_read(int conn);
    void close_connections();

    int accepted();   // connections accepted so far
    int open_count(); // connections still open
    bool wait_accepted(int n, std::chrono::milliseconds tmo = std::chrono::seconds(20));

  private:
    struct Entry {
        int type = 0;
        Bytes value;
        int maxlen = -1;
        int number = -1;
    };
    using Key = std::tuple<std::string, int, std::string>;
    struct Conn {
        int fd;
    };
    struct Pending {
        std::chrono::steady_clock::time_point due;
        int conn;
        tolk_pdu pdu;
        int times;
    };

    void loop();
    void run(std::function<void()> fn);
    void handle_readable(int conn);
    void answer(const Received &req);
    bool build_answer(const Received &req, tolk_pdu &rsp);
    const Entry *find_entry(const tolk_pdu &req, std::string *name);
    void send_now(int conn, const tolk_pdu &pdu, int times);
    void raw_now(int conn, const Bytes &bytes);
    void close_conn(int conn);

    std::string path_;
    int lfd_ = -1;
    DaemonCommands commands_;
    std::thread thr_;

    std::mutex mtx_;
    std::condition_variable cv_;
    bool quit_ = false;
    bool stop_reading_ = false;
    std::map<Key, Entry> store_;
    Handler handler_;
    std::vector<Received> received_;
    std::vector<std::pair<int, tolk_pdu>> held_;
    std::vector<Conn> conns_;              // daemon thread only, but counted under mtx_
    std::vector<Pending> later_;           // daemon thread only
    Bytes rxbuf_ = Bytes(TOLK_MAX_PACKET); // daemon thread only
};

// A daemon on a private path and one handle h connected to it. TearDown
// destroys the handle (unless the test did and cleared h) and waits until
// every thread the handle started has gone.
class DaemonTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;
    TestDaemon &d() { return *daemon_; }

    TempDir dir_;
    std::unique_ptr<TestDaemon> daemon_;
    void *h = nullptr;
    int base_fds_ = 0; // with the daemon running, before the handle
};

} // namespace qxtest
