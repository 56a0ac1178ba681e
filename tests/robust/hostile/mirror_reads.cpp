// SPDX-License-Identifier: MIT
#include "mirror_reads.h"

#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "qxapi_internal.h"
#include "qxlib/qx_pdu.h"

namespace qxhostile
{

namespace
{

using Clock = std::chrono::steady_clock;

void answer(int fd, const tolk_pdu &req, MirrorAnswer how)
{
    tolk_pdu r;
    memset(&r, 0, sizeof r);
    r.req = static_cast<tolk_pdu_type>(req.req + 1);
    r.correlator = req.correlator;
    snprintf(r.tblname, sizeof r.tblname, "%s", req.tblname);
    snprintf(r.fldname, sizeof r.fldname, "%s", req.fldname);
    r.index = req.index;
    r.resp_code = BRUMO_RESP_CODE_OK;
    if (req.req == TOLK_GET) {
        switch (how) {
        case MirrorAnswer::WRONG_TYPE:
            r.resp_code = BRUMO_RESP_CODE_WRONG_TYPE;
            break;
        case MirrorAnswer::NOT_FOUND:
            r.resp_code = BRUMO_RESP_CODE_NOT_FOUND;
            break;
        case MirrorAnswer::OTHER_VALUE_TYPE:
            r.type = QX_string_TYPE;
            r.value_len = 3;
            memcpy(r.value, "abc", 3);
            break;
        case MirrorAnswer::NEVER:
            return;
        }
    }
    (void)qx_send_pdu(fd, &r);
}

void notify(int fd)
{
    tolk_pdu n;
    memset(&n, 0, sizeof n);
    n.req = TOLK_NTF;
    snprintf(n.tblname, sizeof n.tblname, "t");
    snprintf(n.fldname, sizeof n.fldname, "x");
    n.index = 1;
    (void)qx_send_pdu(fd, &n);
}

struct Changed {
    std::atomic<int> n{0};
    static void cb(qx_mirror *, qx_mirror_item *, qx_error, void *up) { static_cast<Changed *>(up)->n++; }
};

} // namespace

MirrorReadsOutcome run_mirror_reads(MirrorAnswer how, bool loop, uint32_t timeout_ms, int notifications)
{
    MirrorReadsOutcome o;
    char dir[] = "/tmp/qx-mirror-reads-XXXXXX";
    if (!mkdtemp(dir))
        abort();
    const std::string path = std::string(dir) + "/sock";
    int lfd = qx_server_socket_init(path.c_str());
    if (lfd < 0)
        abort();

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, sent{0};
    std::thread daemon([&] {
        int fd = -1;
        while (fd < 0 && !stop) {
            pollfd p = {lfd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0)
                fd = accept(lfd, nullptr, nullptr);
        }
        tolk_pdu req;
        Clock::time_point next_ntf = Clock::now();
        while (!stop && fd >= 0) {
            int rc = qx_rx_pdu(fd, &req, 10);
            if (rc < 0)
                break;
            if (rc == 1) {
                if (req.req == TOLK_GET)
                    reads++;
                answer(fd, req, how);
            }
            // Notifications only once the field was read, spaced so that
            // each may start a read of its own.
            if (reads > 0 && sent < notifications && Clock::now() >= next_ntf) {
                notify(fd);
                sent++;
                next_ntf = Clock::now() + std::chrono::milliseconds(20);
            }
        }
        if (fd >= 0)
            close(fd);
    });

    const Clock::time_point t0 = Clock::now();
    qx_options opts;
    qx_options_init(&opts);
    opts.socket_path = path.c_str();
    opts.loop = loop;
    opts.request_timeout_ms = timeout_ms;
    void *h = qx_open(&opts);
    if (!h)
        abort();
    qx_mirror *m = qx_mirror_new(h, nullptr, nullptr);
    uint32_t v = 0;
    Changed changed;
    qx_mirror_field f;
    memset(&f, 0, sizeof f);
    f.table = "t";
    f.index = 1;
    f.field = "x";
    f.type = QX_uint32_TYPE;
    f.buf = &v;
    f.changed = Changed::cb;
    f.up = &changed;
    qx_mirror_item *item = nullptr;
    if (qx_mirror_add(m, &f, &item) != QX_OK)
        abort();

    // Long enough for every notification and then every read it started to
    // end by its time limit, twice over.
    const auto settle = std::chrono::milliseconds(notifications * 20 + 4 * timeout_ms + 200);
    while (Clock::now() - t0 < settle) {
        if (loop) {
            pollfd p = {qx_fd(h), POLLIN, 0};
            if (poll(&p, 1, 10) > 0)
                qx_dispatch(h);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    qx_mirror_status st;
    memset(&st, 0, sizeof st);
    uint32_t copy = 0;
    o.result = qx_mirror_read(m, item, &copy, sizeof copy, &st);
    o.status_result = st.result;
    o.state = qx_mirror_get_state(m);
    o.changed_calls = changed.n.load();
    o.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    qx_mirror_destroy(m);
    qx_destroy(h);
    stop = true;
    daemon.join();
    close(lfd);
    unlink(path.c_str());
    unlink((path + ".lock").c_str());
    rmdir(dir);
    o.reads = reads.load();
    o.notifications = sent.load();
    return o;
}

} // namespace qxhostile
