/* SPDX-License-Identifier: MIT */
// The floors of the round-trip rows: clients that speak to qxd with the
// library's own codec (brumo_encode_pdu / brumo_parse_pdu) over raw
// send/recv, without the library's engine.
//
//   PlainClient  one blocking send and one blocking receive per call: the
//                bare cost of the exchange (floor 2).
//   RxClient     a receiving thread that wakes the caller through its
//                semaphore, correlating by id with no registration queue:
//                what any client with a background reader must pay (floor 3).
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qxlib/qx_pdu.h"

namespace qxbench
{

// A request to repeat: its record, with the correlator filled per call.
struct Request {
    tolk_pdu pdu{};
    tolk_pdu_type answer = TOLK_GET_RESP;
};

Request get_request(const char *table, int index, const char *field);
Request set_uint_request(const char *table, int index, const char *field, uint32_t v);
Request info_request(const char *table, int index, const char *field);

class PlainClient
{
  public:
    explicit PlainClient(const std::string &path);
    ~PlainClient();
    PlainClient(const PlainClient &) = delete;
    PlainClient &operator=(const PlainClient &) = delete;
    bool ok() const { return fd_ >= 0; }

    // One exchange; out receives the value of a get. False unless the
    // daemon answered with code 0.
    bool call(Request &r, void *out = nullptr, uint32_t outlen = 0);

  private:
    int fd_ = -1;
    uint32_t next_ = 10;
    std::vector<uint8_t> tx_ = std::vector<uint8_t>(TOLK_MAX_PACKET);
    std::vector<uint8_t> rx_ = std::vector<uint8_t>(TOLK_MAX_PACKET);
    std::unique_ptr<tolk_pdu> resp_ = std::make_unique<tolk_pdu>();
};

class RxClient
{
  public:
    static constexpr int max_callers = 64;

    explicit RxClient(const std::string &path);
    ~RxClient();
    RxClient(const RxClient &) = delete;
    RxClient &operator=(const RxClient &) = delete;
    bool ok() const { return fd_ >= 0; }

    // One exchange on behalf of caller slot (0 .. max_callers - 1; one call
    // at a time per slot). The record is the caller's own copy.
    bool call(int slot, Request &r, void *out = nullptr, uint32_t outlen = 0);

  private:
    struct Slot {
        std::atomic<uint32_t> expect{0};
        tolk_pdu_type answer = TOLK_GET_RESP;
        void *out = nullptr;
        uint32_t outlen = 0;
        bool ok = false;
        sem_t done;
    };
    void receive();

    int fd_ = -1;
    std::atomic<uint32_t> seq_{1};
    Slot slots_[max_callers];
    std::thread rx_;
};

// The load of the daemon rows: one thread per connection, each keeping
// window requests in flight, counting answers.
struct LoadResult {
    double ops = 0;
    double p50_ns = 0, p99_ns = 0, max_ns = 0;
    uint64_t failed = 0;
    uint64_t total = 0;   // answers received, warm-up and drain included
    double elapsed_s = 0; // from the first request to the last answer
};
// When alternate is set, consecutive requests alternate between r and
// alternate (sets of two different values, so every set changes the store).
LoadResult pipelined_load(const std::string &path, int conns, int window, double seconds, const Request &r,
                          const Request *alternate = nullptr);

} // namespace qxbench
