/* SPDX-License-Identifier: MIT */
// Who a connection is, and who may read or write a table or a field:
// the schema's lists and the policy that applies them to each request.
//
// The peer is what the kernel says of the socket's other end when it
// connected (SO_PEERCRED, SO_PEERGROUPS): its pid, user and groups as they
// were then. The program name is what the process calls itself
// (/proc/PID/comm), a hint for the log and qxd.clients, never a proof.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qxd
{

struct Peer {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::vector<gid_t> groups; // supplementary; empty where the kernel does not tell them
    std::string program;       // escaped for a log line; "?" when unknown
};

// The peer of a connected Unix-domain socket; false when the kernel does
// not say who it is.
bool read_peer(int fd, Peer &p);

// A "read" or "write" list of the schema. Absent, it lets everyone in who
// can connect; present, only the users and groups it names (an empty list
// nobody). A peer is in a group when it is its group or one of its
// supplementary groups.
struct AccessList {
    bool everyone = true;
    std::vector<uid_t> users;
    std::vector<gid_t> groups;
    std::string text = "*"; // as qxd's own tables show it: "*", or the entries as written, joined by ','

    bool allows(const Peer &p) const;
    // An empty list: it lets in nobody at all.
    bool nobody() const { return !everyone && users.empty() && groups.empty(); }
};

struct TableDef;
struct FieldDef;

// Why a request was refused, as counted and as qxd.clients tells it.
enum class Reason { not_found, access, locked, value, read_only };
constexpr int kReasons = 5;
// "not-found", "access", "locked", "value", "read-only".
const char *reason_name(Reason r);

// Why a request was refused: the reason counted and the text logged.
struct Refusal {
    Reason reason = Reason::not_found;
    std::string text;
};

// What a request needs of the peer's access to its table and field.
enum class Need { read, write, describe, subscribe, lock };

// Whether peer may do what need says with table td (one of qxd's own
// when own_table) and, for the requests that name one, its field f; false
// with why filled in when not.
bool permitted(const Peer &peer, Need need, const TableDef &td, const FieldDef *f, bool own_table,
               Refusal &why);

// The ids of a user or group name (through the system's user database),
// or of a decimal id; nothing when there is no such name.
std::optional<uid_t> user_id(const std::string &name);
std::optional<gid_t> group_id(const std::string &name);

} // namespace qxd
