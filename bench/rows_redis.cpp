// SPDX-License-Identifier: MIT
// The optional reference: hiredis's synchronous client against a private
// redis-server on a Unix socket. A context is not thread-safe, so K
// threads take K contexts.

#include "rows.h"

#ifdef QXBENCH_HIREDIS
#include <hiredis/hiredis.h>

#include <memory>
#include <vector>
#endif

namespace qxbench
{

#ifdef QXBENCH_HIREDIS

namespace
{

// Owns one hiredis context from constructor to destructor. After construction a non-null c means a
// live connection, and that is the one thing callers test before they use command().
struct Ctx {
    redisContext *c = nullptr;
    explicit Ctx(const std::string &path) : c(redisConnectUnix(path.c_str()))
    {
        // hiredis reports a failed connect either as null or as a context with err set. The second
        // kind still has to be freed, and clearing c turns both into the same null and keeps the
        // destructor from freeing it again.
        if (c && c->err) {
            redisFree(c);
            c = nullptr;
        }
    }
    ~Ctx()
    {
        if (c)
            redisFree(c);
    }
    bool command(const char *fmt, const char *arg = nullptr)
    {
        // The reply belongs to the caller and is freed here whatever its type. Null means the
        // exchange itself failed; a nil reply, as for a GET of an absent key, still counts as
        // success.
        redisReply *r = static_cast<redisReply *>(arg ? redisCommand(c, fmt, arg) : redisCommand(c, fmt));
        bool ok = r && r->type != REDIS_REPLY_ERROR;
        if (r)
            freeReplyObject(r);
        return ok;
    }
};

Sample redis_calls(const std::string &path, int k, bool set, const Options &o)
{
    // All k connections are opened before timed_calls starts, so connecting is not part of the
    // measurement. If one fails, the unique_ptrs close those already open and the sample carries
    // only the note.
    std::vector<std::unique_ptr<Ctx>> cs;
    for (int i = 0; i < k; ++i) {
        cs.push_back(std::make_unique<Ctx>(path));
        if (!cs.back()->c) {
            Sample s;
            s.note = "cannot connect to redis-server";
            return s;
        }
    }
    // The index picks the caller's own context, so i has to stay below k.
    return timed_calls(k, o, [&](int i) {
        Ctx &c = *cs[static_cast<size_t>(i)];
        return set ? c.command("SET bench:u 7") : c.command("GET bench:u");
    });
}

} // namespace

void add_redis_rows(Suite &s, Env &env)
{
    if (env.redis.empty())
        return;
    {
        // Tries the server once and also stores the key that the GET rows read. On failure no
        // reference row is added, and judge() then reports target 7 as not measured.
        Ctx c(env.redis);
        if (!c.c || !c.command("SET bench:u 7"))
            return;
    }
    // The row lambdas outlive this function. They refer through r to env.redis itself, so env must
    // live until the rows have run; k is captured by value because it ends with each loop pass.
    const std::string &r = env.redis;
    s.section({"ref", "7. Reference: hiredis against a private redis-server (Unix socket)",
               "x floor: against the plain client (2) of the same shape: p50 / p50 for one thread, calls/s / "
               "calls/s of as many plain clients for K threads"});
    s.add({"ref.get1", "ref", "hiredis GET, 1 thread", Ratio::Time, "rt.get_uint.plain", "", "",
           [&r](const Options &o) { return redis_calls(r, 1, false, o); }});
    s.add({"ref.set1", "ref", "hiredis SET, 1 thread", Ratio::Time, "rt.set_uint.plain", "", "",
           [&r](const Options &o) { return redis_calls(r, 1, true, o); }});
    for (int k : {4, 8, 32}) {
        std::string ks = std::to_string(k);
        s.add({"ref.get" + ks, "ref", "hiredis GET, " + ks + " threads, " + ks + " contexts", Ratio::Rate,
               "mt" + ks + ".plain", "", "",
               [&r, k](const Options &o) { return redis_calls(r, k, false, o); }});
    }
}

#else

// Built without hiredis, the function still exists, so callers need no condition of their own.
void add_redis_rows(Suite &, Env &) {}

#endif

} // namespace qxbench
