// SPDX-License-Identifier: MIT
// The handle's event queue in loop mode, driven directly: the order in
// which events run, how far one dispatch goes, the one loss report for many
// losses, and what closing runs and drops. The ends of real requests and
// the threaded mode are covered through the API's own suites.
#include <poll.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qxevq.h"

namespace
{

// What ran, in order, as short texts.
std::vector<std::string> g_ran;

// A completion event: the queue owner's record with the event in it.
struct completion {
    qxevq_event ev; // first
    const char *name;
};

void run_completion(qxevq_event *ev)
{
    g_ran.push_back(std::string("completion ") + reinterpret_cast<completion *>(ev)->name);
}

void on_notification(const char *table, int index, const char *field, void *)
{
    g_ran.push_back("notification " + std::string(table) + "." + std::to_string(index) + "." + field);
}

void on_loss(void *)
{
    g_ran.push_back("loss");
}

struct call_record {
    qxevq_call call; // first
    qxevqctx *q;
    const char *name;
    call_record *then; // posted from inside this call, or null
};

void run_call(void *up, bool run)
{
    call_record *c = static_cast<call_record *>(up);
    g_ran.push_back(std::string(run ? "call " : "dropped ") + c->name);
    if (run && c->then) {
        EXPECT_TRUE(qxevq_post_call(c->q, &c->then->call));
    }
}

call_record make_call(qxevqctx *q, const char *name, call_record *then = nullptr)
{
    call_record c = {};
    c.call.fn = run_call;
    c.call.up = nullptr;
    c.q = q;
    c.name = name;
    c.then = then;
    return c;
}

bool readable(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

class LoopEventQueue : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_ran.clear();
        ASSERT_EQ(qxevq_init(&q, true, nullptr, nullptr, run_completion), 0);
        qxevq_set_notification_cb(&q, on_notification, nullptr);
        qxevq_set_error_cb(&q, on_loss, nullptr);
    }
    void TearDown() override
    {
        qxevq_close(&q);
        qxevq_finalize(&q);
    }

    // A request that ends through the queue.
    void end(completion *c, const char *name)
    {
        c->name = name;
        c->ev.kind = QXEVQ_COMPLETION;
        qxevq_started(&q);
        qxevq_ended(&q, &c->ev);
    }

    void post(call_record *c)
    {
        c->call.up = c;
        ASSERT_TRUE(qxevq_post_call(&q, &c->call));
    }

    qxevqctx q;
};

// Every kind of event runs in the order it was queued, and the program's
// descriptor is readable exactly while something waits.
TEST_F(LoopEventQueue, EventsRunInTheOrderQueuedWhileTheDescriptorIsReadable)
{
    EXPECT_FALSE(readable(q.loop_fd));
    completion first, second;
    call_record call = make_call(&q, "c");
    end(&first, "a");
    ASSERT_TRUE(qxevq_notification(&q, "T", 3, "f"));
    post(&call);
    qxevq_connection_lost(&q);
    end(&second, "b");
    EXPECT_TRUE(readable(q.loop_fd));

    qxevq_dispatch(&q);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"completion a", "notification T.3.f", "call c", "loss",
                                               "completion b"}));
    EXPECT_FALSE(readable(q.loop_fd));
}

// One dispatch runs what was queued when it began: an event that a
// callback queues waits for the next, so that a callback that always
// queues another cannot hold the program's loop.
TEST_F(LoopEventQueue, ADispatchRunsOnlyWhatWasQueuedWhenItBegan)
{
    call_record later = make_call(&q, "later");
    later.call.up = &later;
    call_record first = make_call(&q, "first", &later);
    post(&first);

    qxevq_dispatch(&q);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"call first"}));
    EXPECT_TRUE(readable(q.loop_fd));
    qxevq_dispatch(&q);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"call first", "call later"}));
}

// Losses before the program dispatches make one report; a loss after it
// makes a new one.
TEST_F(LoopEventQueue, LossesBeforeADispatchMakeOneReport)
{
    qxevq_connection_lost(&q);
    qxevq_connection_lost(&q);
    qxevq_dispatch(&q);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"loss"}));
    qxevq_connection_lost(&q);
    qxevq_dispatch(&q);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"loss", "loss"}));
}

// The callbacks in force when an event is taken are the ones it runs.
TEST_F(LoopEventQueue, AnEventRunsTheCallbackInForceWhenTaken)
{
    ASSERT_TRUE(qxevq_notification(&q, "T", 1, "f"));
    qxevq_set_notification_cb(&q, nullptr, nullptr);
    ASSERT_TRUE(qxevq_notification(&q, "T", 2, "f"));
    qxevq_dispatch(&q);
    EXPECT_TRUE(g_ran.empty());
}

// Past the limit a notification is lost, and the caller is told so.
TEST_F(LoopEventQueue, ANotificationPastTheLimitIsLost)
{
    for (int i = 0; i < QX_LOOP_NOTIFICATION_LIMIT; ++i)
        ASSERT_TRUE(qxevq_notification(&q, "T", i, "f")) << i;
    EXPECT_FALSE(qxevq_notification(&q, "T", -1, "f"));
    qxevq_dispatch(&q);
    ASSERT_EQ(g_ran.size(), static_cast<size_t>(QX_LOOP_NOTIFICATION_LIMIT));
    EXPECT_EQ(g_ran.back(), "notification T." + std::to_string(QX_LOOP_NOTIFICATION_LIMIT - 1) + ".f");
    EXPECT_TRUE(qxevq_notification(&q, "T", 0, "f"));
}

// Closing runs the completions still queued, so that every request's
// caller hears of its end; it tells the owner's calls that they will not
// run, and drops notifications and the loss report. Nothing more is queued
// after it, and a late notification is no loss to tell.
TEST_F(LoopEventQueue, ClosingRunsCompletionsAndDropsTheRest)
{
    completion c;
    call_record call = make_call(&q, "c");
    ASSERT_TRUE(qxevq_notification(&q, "T", 1, "f"));
    post(&call);
    qxevq_connection_lost(&q);
    end(&c, "a");

    qxevq_close(&q);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"dropped c", "completion a"}));
    EXPECT_FALSE(readable(q.loop_fd));

    call_record late = make_call(&q, "late");
    late.call.up = &late;
    EXPECT_FALSE(qxevq_post_call(&q, &late.call));
    EXPECT_TRUE(qxevq_notification(&q, "T", 2, "f"));
    qxevq_connection_lost(&q);
    qxevq_dispatch(&q);
    EXPECT_EQ(g_ran.size(), 2u);
}

} // namespace
