// SPDX-License-Identifier: MIT
// Section 10: mirrors. Filling a mirror of 1,000 fields against one batch
// reading them, and the process CPU time of keeping a field current per
// notification against a program that gets the field itself after it.
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "qxlib/qxapi.h"
#include "rows.h"

namespace qxbench
{

namespace
{

// Times the mirror against the plain calls that do the same work, as two pairs of rows. In the
// first pair one batch of gets is the floor for building a mirror and waiting until it is
// complete. In the second a set on one handle is followed by a wait until another handle has been
// told of it and has read the field, through a get in the callback or through the mirror. Library
// callbacks end each wait by posting a semaphore in Filled or Cycle, so those objects must outlive
// the handle or mirror that calls back into them.
const char *const mirror_table = "mirror";
// The table needs rows 0 to 999, each with a uint32 field u.
constexpr unsigned kFields = 1000;

// Sets no figures, so the row carries just the reason in its note.
Sample failed(const std::string &why)
{
    Sample x;
    x.note = why;
    return x;
}

// A mirror of every field of the table, told complete through a semaphore.
struct Filled {
    sem_t done;
    // Sized once and not resized later: fill hands the mirror pointers to the elements.
    std::vector<uint32_t> values = std::vector<uint32_t>(kFields);
    std::vector<qx_mirror_item *> items = std::vector<qx_mirror_item *>(kFields);
    qx_mirror *m = nullptr;
    Filled() { sem_init(&done, 0, 0); }
    ~Filled()
    {
        // The mirror goes before the semaphore, since its state callback posts to done.
        qx_mirror_destroy(m);
        sem_destroy(&done);
    }
    static void state(qx_mirror *, qx_mirror_state s, void *up)
    {
        if (s == QX_MIRROR_COMPLETE)
            sem_post(&static_cast<Filled *>(up)->done);
    }
    // For one call per object, since a second would overwrite m and lose the first mirror. On a
    // false return the destructor still destroys what was built. changed and up go to every field
    // alike, and may be null when the caller wants just the completion.
    bool fill(void *h, qx_mirror_changed_fn changed, void *up)
    {
        m = qx_mirror_new(h, state, this);
        if (!m)
            return false;
        for (unsigned i = 0; i < kFields; ++i) {
            qx_mirror_field f = {};
            f.table = mirror_table;
            f.index = i;
            f.field = "u";
            f.type = QX_uint32_TYPE;
            f.buf = &values[i];
            f.changed = changed;
            f.up = up;
            if (qx_mirror_add(m, &f, &items[i]) != QX_OK)
                return false;
        }
        return sem_wait_for(&done, 10000);
    }
};

// One set on the setter, then the wait until the other handle has the value.
struct Cycle {
    sem_t seen;
    std::atomic<uint32_t> value{0};
    // The handle own_get reads through, so it is set before the callback is registered. The mirror
    // row leaves it null because mirrored does not use it.
    void *h = nullptr;
    Cycle() { sem_init(&seen, 0, 0); }
    ~Cycle() { sem_destroy(&seen); }
    // The program's own way: a get after each notification.
    static void own_get(const char *table, int index, const char *field, void *up)
    {
        Cycle *c = static_cast<Cycle *>(up);
        uint32_t v = 0;
        if (qx_get_uint(c->h, table, static_cast<unsigned>(index), field, &v) == QX_OK)
            c->value = v;
        // Posted even when the get failed, so the waiting loop goes on at once.
        sem_post(&c->seen);
    }
    static void mirrored(qx_mirror *, qx_mirror_item *, qx_error, void *up)
    {
        sem_post(&static_cast<Cycle *>(up)->seen);
    }
};

} // namespace

void add_mirror_rows(Suite &s, Env &env)
{
    const std::string &q = env.qxd;
    s.section({"mirror", "10. Mirrors: 1,000 fields kept current on one handle",
               "x floor: p50 / p50 of the batch reading them (fill), process CPU per notification / the "
               "program's own get's (keep; whole process, the setter included)"});
    s.add({"mirror.batch", "mirror", "floor: one qx_batch of 1,000 gets", Ratio::None, "", "", "",
           [&q](const Options &o) {
               void *h = qx_init_ex(q.c_str());
               if (!h)
                   return failed("cannot open a handle");
               std::vector<uint32_t> values(kFields);
               std::vector<qx_request> reqs(kFields);
               Sample x = timed_calls(1, o, [&](int) {
                   for (unsigned i = 0; i < kFields; ++i) {
                       // The list is built anew inside the timed call, just as fill sets up its
                       // 1,000 fields inside its own.
                       reqs[i] = qx_request{};
                       reqs[i].kind = QX_REQUEST_GET;
                       reqs[i].type = QX_uint32_TYPE;
                       reqs[i].table = mirror_table;
                       reqs[i].index = i;
                       reqs[i].field = "u";
                       reqs[i].buf = &values[i];
                   }
                   return qx_batch(h, reqs.data(), reqs.size()) == QX_OK;
               });
               qx_destroy(h);
               return x;
           }});
    s.add({"mirror.fill", "mirror", "a mirror of those 1,000 fields complete", Ratio::Time, "mirror.batch",
           "", "", [&q](const Options &o) {
               // Opened outside the timed calls, so the fill time holds no connection setup.
               void *h = qx_init_ex(q.c_str());
               if (!h)
                   return failed("cannot open a handle");
               Sample x = timed_calls(1, o, [&](int) {
                   Filled f;
                   // The result is taken before f is destroyed, but both happen inside the call:
                   // each time covers creating the mirror, adding the fields, the wait and the
                   // teardown.
                   return f.fill(h, nullptr, nullptr);
               });
               qx_destroy(h);
               return x;
           }});
    // Each keeps one handle of its own for its round, so that only it
    // receives the notifications while it is measured.
    s.add({"mirror.own_get", "mirror", "floor: set, notification, the program's own get", Ratio::None, "", "",
           "", [&q](const Options &o) {
               void *setter = qx_init_ex(q.c_str());
               Cycle c;
               c.h = qx_init_ex(q.c_str());
               // The callback is registered before the subscription, so no notification can come
               // in ahead of it.
               if (!setter || !c.h || qx_subscribe_cb(c.h, Cycle::own_get, &c) != QX_OK ||
                   qx_subscribe(c.h, mirror_table, true) != QX_OK) {
                   qx_destroy(setter);
                   qx_destroy(c.h);
                   return failed("cannot set up the handles");
               }
               uint32_t n = 0;
               Sample x = timed_calls(1, o, [&](int) {
                   ++n;
                   // One set is outstanding at a time, and a failed set skips the wait. The rows
                   // are taken in turn: n = 1 sets row 1, n = 999 row 999, n = 1000 row 0.
                   return qx_set_uint(setter, mirror_table, n % kFields, "u", n) == QX_OK &&
                          sem_wait_for(&c.seen, 5000);
               });
               // c is still alive here, as own_get posts to its semaphore.
               qx_destroy(c.h);
               qx_destroy(setter);
               return x;
           }});
    s.add({"mirror.keep", "mirror", "set, notification, the mirror's re-read (1,000 fields kept)",
           Ratio::Time, "mirror.own_get", "", "", [&q](const Options &o) {
               void *setter = qx_init_ex(q.c_str());
               void *h = qx_init_ex(q.c_str());
               Cycle c;
               // On the heap so that reset can destroy the mirror while its handle is still open.
               // Declared after c, whose semaphore the mirror's callbacks post to.
               auto f = std::make_unique<Filled>();
               // The first reads post c.seen too, possibly once per field. Left there, up to 1,000
               // posts would let the timed waits return before the mirror had read the new value,
               // hence the drain below.
               if (!setter || !h || !f->fill(h, Cycle::mirrored, &c)) {
                   f.reset();
                   qx_destroy(setter);
                   qx_destroy(h);
                   return failed("cannot set up the mirror");
               }
               // The first reads told their changes: not this row's.
               while (sem_trywait(&c.seen) == 0) {
               }
               // Starts high to keep the values apart from the small ones mirror.own_get writes to
               // the same rows. The first set writes 1048577 to row 577.
               uint32_t n = 1u << 20;
               Sample x = timed_calls(1, o, [&](int) {
                   ++n;
                   return qx_set_uint(setter, mirror_table, n % kFields, "u", n) == QX_OK &&
                          sem_wait_for(&c.seen, 5000);
               });
               // Mirror first, then the handle it was made on.
               f.reset();
               qx_destroy(h);
               qx_destroy(setter);
               return x;
           }});
}

} // namespace qxbench
