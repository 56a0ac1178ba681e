// SPDX-License-Identifier: MIT
// The registry that keeps the callables handed to the library alive for as
// long as the library may call them, qx_destroy included. Not for users:
// qxlib/qx/client.hpp is built on it.
#ifndef QXLIB_QX_DETAIL_CALLABLES_HPP
#define QXLIB_QX_DETAIL_CALLABLES_HPP

#include "qxlib/qx/detail/require_cxx20.hpp"
#if QXLIB_QX_CXX20

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qx
{

struct notifications_lost;

namespace detail
{

using notify_fn = std::function<void(std::string_view, unsigned int, std::string_view)>;
using lost_fn = std::function<void()>;

// Where a client keeps its connection-lost callable, shared with the error
// hooks of all its handles.
struct lost_slot {
    std::mutex m;
    std::shared_ptr<const lost_fn> fn;

    void fire()
    {
        std::shared_ptr<const lost_fn> f;
        {
            std::lock_guard<std::mutex> g(m);
            f = fn;
        }
        if (f && *f)
            (*f)();
    }
};

struct connection;
struct report_slot;
struct async_call;

// Runs the program's callable of one submitted request with its result.
using done_fn = std::function<void(async_call &)>;

// What one user pointer handed to the library stands for.
struct hook {
    std::uint64_t owner = 0;
    std::shared_ptr<const notify_fn> notify; // notification hooks
    std::weak_ptr<connection> conn;          // error and state hooks: the handle to mark lost
    std::shared_ptr<lost_slot> lost;         // error and state hooks
    std::shared_ptr<report_slot> reports;    // state hooks
    // lost-notification hooks: the options' callable
    std::shared_ptr<const std::function<void(const notifications_lost &)>> lost_notifications;
    done_fn done; // the hook of one submitted request
};

struct running_frame {
    std::uint64_t owner;
    running_frame *prev;
};
inline thread_local running_frame *running_top = nullptr;

// The library may call a callback after qx_destroy has returned, and with
// a user pointer that names nothing any more. So the user pointer is not an
// address but a number, looked up here under a mutex: a late call finds
// nothing, and a call in progress holds its own reference to the callable.
// The registry itself is never destroyed, since detached library threads
// may still look something up while the process exits.
class hook_registry
{
  public:
    // A number no other owner of this process had. Counted under m_: some
    // 32-bit targets have no 64-bit atomic instructions (their users would
    // need libatomic), and a narrower count could come round to a number
    // still in use.
    std::uint64_t new_owner()
    {
        std::lock_guard<std::mutex> g(m_);
        return ++owners_;
    }

    std::uintptr_t add(std::shared_ptr<hook> h)
    {
        std::lock_guard<std::mutex> g(m_);
        std::uintptr_t id;
        do
            id = next_++;
        while (id == 0 || map_.count(id) != 0);
        map_.emplace(id, std::move(h));
        return id;
    }

    void erase(const std::vector<std::uintptr_t> &ids)
    {
        std::vector<std::shared_ptr<hook>> gone;
        {
            std::lock_guard<std::mutex> g(m_);
            for (std::uintptr_t id : ids) {
                auto it = map_.find(id);
                if (it != map_.end()) {
                    gone.push_back(std::move(it->second));
                    map_.erase(it);
                }
            }
        }
    }

    // Drops every hook of owner, then waits until none of them runs, except
    // those the calling thread itself is inside.
    void retire_owner(std::uint64_t owner)
    {
        std::vector<std::shared_ptr<hook>> gone;
        {
            std::unique_lock<std::mutex> g(m_);
            for (auto it = map_.begin(); it != map_.end();) {
                if (it->second->owner == owner) {
                    gone.push_back(std::move(it->second));
                    it = map_.erase(it);
                } else {
                    ++it;
                }
            }
            unsigned mine = 0;
            for (running_frame *f = running_top; f != nullptr; f = f->prev)
                mine += f->owner == owner;
            cv_.wait(g, [&] {
                auto it = running_.find(owner);
                return it == running_.end() || it->second <= mine;
            });
        }
    }

    // Runs fn(hook) if id still names one.
    template <class F> void run(std::uintptr_t id, F &&fn) { run_hook(id, false, std::forward<F>(fn)); }

    // The same for a hook that serves once: id names nothing from now on,
    // and the hook goes when fn returns.
    template <class F> void run_once(std::uintptr_t id, F &&fn) { run_hook(id, true, std::forward<F>(fn)); }

  private:
    template <class F> void run_hook(std::uintptr_t id, bool once, F &&fn)
    {
        std::shared_ptr<hook> h;
        std::uint64_t owner;
        {
            std::lock_guard<std::mutex> g(m_);
            auto it = map_.find(id);
            if (it == map_.end())
                return;
            h = it->second;
            if (once)
                map_.erase(it);
            owner = h->owner;
            ++running_[owner];
        }
        running_frame frame{owner, running_top};
        running_top = &frame;
        fn(*h);
        running_top = frame.prev;
        // Released while still counted, so that whatever it frees is gone
        // before the owner's retire_owner returns.
        h.reset();
        {
            std::lock_guard<std::mutex> g(m_);
            auto it = running_.find(owner);
            if (--it->second == 0)
                running_.erase(it);
        }
        cv_.notify_all();
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::unordered_map<std::uintptr_t, std::shared_ptr<hook>> map_;
    std::map<std::uint64_t, unsigned> running_;
    std::uintptr_t next_ = 1;
    std::uint64_t owners_ = 0;
};

inline hook_registry &hooks()
{
    static hook_registry *registry = new hook_registry;
    return *registry;
}

inline void *hook_up(std::uintptr_t id)
{
    return reinterpret_cast<void *>(id);
}

inline void notify_trampoline(const char *table, int index, const char *field, void *up)
{
    hooks().run(reinterpret_cast<std::uintptr_t>(up), [&](hook &h) {
        if (h.notify && *h.notify)
            (*h.notify)(table ? table : "", static_cast<unsigned int>(index), field ? field : "");
    });
}

// Wraps any callable in a copyable std::function, so that move-only
// callables can be registered too. An empty one (a null pointer, an empty
// std::function) is none. Tested once decayed: a function named as such
// is never null, and testing it would be an error under -Werror=address.
template <class Fn, class F> std::shared_ptr<const Fn> erase_callable(F &&f)
{
    auto held = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
    if constexpr (std::is_constructible_v<bool, std::decay_t<F> &>) {
        if (!static_cast<bool>(*held))
            return nullptr;
    }
    return std::make_shared<const Fn>(
        [held](auto &&...args) { (*held)(std::forward<decltype(args)>(args)...); });
}

} // namespace detail

} // namespace qx

#endif // QXLIB_QX_CXX20

#endif
