/* SPDX-License-Identifier: MIT */
// A responder that stamps every answer with the identity of its request, so
// that a test can tell for each result whether it is the right value for the
// right request. A get of a field whose name starts with 'n' answers a
// uint64 (stamp_number), any other get a string (stamp_text); both carry the
// generation of the responder: each start() is a new generation, as a
// restarted daemon is a new process. Sets, field information, subscriptions
// and locks answer OK.
//
// It runs on a thread of its own in the test process and can be stopped and
// started again on the same path: stop() closes every connection and the
// listening socket and removes the path, so that a connect is refused until
// the next start(). Its sockets never block it: answers that a connection
// cannot take wait in that connection's own queue, so it keeps reading
// requests from a client that does not read its answers. It records what it
// read and when each answer went into the socket, answers the gets of a
// table late when asked, and can stop reading.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_commands.h"
#include "qxlib/qx_pdu.h"

namespace qxtest
{

// What a get of table[row].field answers from generation gen.
std::string stamp_text(const std::string &table, uint32_t row, const std::string &field, uint32_t gen);
uint64_t stamp_number(uint32_t row, uint32_t gen);

// The generation a stamp names, when the stamp is the one of that request
// (0: it is not: another request's answer, or no stamp at all).
uint32_t stamp_text_generation(const std::string &stamp, const std::string &table, uint32_t row,
                               const std::string &field);
uint32_t stamp_number_generation(uint64_t stamp, uint32_t row);

class StampDaemon
{
  public:
    using Clock = std::chrono::steady_clock;

    // A request as read, or an answer as written into the socket.
    struct Event {
        char kind; // the request's type letter ('G', 'S', 'I', 'R', 'L')
        std::string table;
        uint32_t row;
        std::string field;
        uint32_t gen;
        Clock::time_point at;
    };

    // Starts the thread; serves once start() is called.
    explicit StampDaemon(std::string path);
    ~StampDaemon();
    StampDaemon(const StampDaemon &) = delete;
    StampDaemon &operator=(const StampDaemon &) = delete;

    const std::string &path() const { return path_; }

    // Both return once done; false when the path cannot be served.
    bool start();
    void stop();
    uint32_t generation(); // of the latest start (0 before the first)
    uint32_t stops();      // stop() calls that closed a running responder

    // Gets of table are answered d after they were read (0: at once).
    void set_delay(const std::string &table, std::chrono::milliseconds d);

    // While on, requests stay on the connections unread.
    void stop_reading(bool stop);
    // Reads every request waiting on the connections now (reading or not)
    // and answers them as usual; how many it read.
    size_t drain();

    std::vector<Event> received();
    std::vector<Event> answered();
    size_t received_count();
    size_t answered_count();
    // Answers waiting for room in their connection.
    size_t queued_answers();

    int accepted(); // connections accepted since construction
    int open_count();
    bool wait_accepted(int n, std::chrono::milliseconds tmo = std::chrono::seconds(20));
    bool wait_received(size_t n, std::chrono::milliseconds tmo = std::chrono::seconds(20));

  private:
    struct Out {
        std::vector<uint8_t> bytes;
        Event ev;
    };
    struct Conn {
        int fd;
        std::deque<Out> out;
    };
    struct Later {
        Clock::time_point due;
        size_t conn;
        Out out;
    };

    void loop();
    void run(const std::function<void()> &fn);
    bool listen_now();
    void close_all();
    size_t read_conn(size_t i, size_t max);
    void answer(size_t i, const tolk_pdu &req);
    void flush(size_t i);
    void close_conn(size_t i);

    std::string path_;
    int lfd_ = -1;
    DaemonCommands commands_;
    std::thread thr_;

    std::mutex mtx_;
    std::condition_variable cv_;
    bool quit_ = false;
    bool stop_reading_ = false;
    uint32_t gen_ = 0, stops_ = 0;
    std::map<std::string, std::chrono::milliseconds> delays_;
    std::vector<Event> received_, answered_;
    size_t queued_ = 0;
    int accepted_ = 0, open_ = 0;
    std::vector<Conn> conns_;    // daemon thread only
    std::vector<Later> later_;   // daemon thread only
    std::vector<uint8_t> rxbuf_; // daemon thread only
    tolk_pdu rsp_;               // daemon thread only
};

} // namespace qxtest
