// SPDX-License-Identifier: MIT
#include "access.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "schema.h"
#include "valuetext.h"

namespace qxd
{

namespace
{

// A decimal id as the whole text, below the (uid_t)-1 that means "none".
template <typename Id> std::optional<Id> decimal_id(const std::string &s)
{
    unsigned long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v >= static_cast<Id>(-1))
        return std::nullopt;
    return static_cast<Id>(v);
}

// What the process calls itself: at most 15 bytes and a newline, read
// without following a link or waiting, and escaped, since the process
// chose it.
std::string program_of(pid_t pid)
{
    if (pid <= 0)
        return "?";
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%ld/comm", static_cast<long>(pid));
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return "?";
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n <= 0)
        return "?";
    std::string name(buf, static_cast<size_t>(n));
    if (name.back() == '\n')
        name.pop_back();
    return name.empty() ? "?" : qxtools::printable(name);
}

std::vector<gid_t> groups_of(int fd)
{
#ifdef SO_PEERGROUPS
    std::vector<gid_t> g(64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t len = static_cast<socklen_t>(g.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, g.data(), &len) == 0) {
            g.resize(len / sizeof(gid_t));
            return g;
        }
        // ERANGE tells the length needed; any other failure (an older
        // kernel, an emulator) leaves the peer's own group only.
        if (errno != ERANGE)
            break;
        g.resize(len / sizeof(gid_t) + 1);
    }
#else
    (void)fd;
#endif
    return {};
}

} // namespace

bool read_peer(int fd, Peer &p)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    p.pid = cred.pid;
    p.uid = cred.uid;
    p.gid = cred.gid;
    p.groups = groups_of(fd);
    p.program = program_of(cred.pid);
    return true;
}

bool AccessList::allows(const Peer &p) const
{
    if (everyone)
        return true;
    if (std::find(users.begin(), users.end(), p.uid) != users.end())
        return true;
    for (gid_t g : groups)
        if (g == p.gid || std::find(p.groups.begin(), p.groups.end(), g) != p.groups.end())
            return true;
    return false;
}

// A field's list narrows its table's: a peer reads a field when both let
// it. Field information is for readers and writers alike (a writer needs
// the type); subscribing needs the table's read list. A lock stops every
// writer of the table, so taking or dropping one needs the write list of
// the table and of each of its fields: a peer cannot withhold what it
// may not write itself. qxd's own tables take no subscription or lock,
// and only the fields whose write list names someone take a set.
bool permitted(const Peer &peer, Need need, const TableDef &td, const FieldDef *f, bool own_table,
               Refusal &why)
{
    const bool own_field_fixed = own_table && need == Need::write && (!f || f->write.nobody());
    if (own_field_fixed || (own_table && (need == Need::subscribe || need == Need::lock))) {
        why.reason = Reason::read_only;
        why.text = need == Need::subscribe ? "qxd's own tables are read-only and send no notifications"
                                           : "qxd's own tables are read-only";
        return false;
    }
    const std::string uid = "uid " + std::to_string(static_cast<unsigned long>(peer.uid));
    // Empty when the lists let the peer in, else which list keeps it out.
    auto barred = [&](const AccessList &table_list, const AccessList *field_list, const char *kind) {
        if (!table_list.allows(peer))
            return std::string(kind) + " list of table " + td.name;
        if (field_list && !field_list->allows(peer))
            return std::string(kind) + " list of field " + td.name + "." + f->name;
        return std::string();
    };
    std::string list;
    switch (need) {
    case Need::read:
        list = barred(td.read, f ? &f->read : nullptr, "read");
        break;
    case Need::write:
        list = barred(td.write, f ? &f->write : nullptr, "write");
        break;
    case Need::describe:
        list = barred(td.read, &f->read, "read");
        if (!list.empty() && barred(td.write, &f->write, "write").empty())
            list.clear();
        else if (!list.empty())
            list += " nor in its write list";
        break;
    case Need::subscribe:
        list = barred(td.read, nullptr, "read");
        break;
    case Need::lock:
        list = barred(td.write, nullptr, "write");
        for (size_t i = 0; list.empty() && i < td.fields.size(); ++i)
            if (!td.fields[i].write.allows(peer))
                list = "write list of field " + td.name + "." + td.fields[i].name;
        break;
    }
    if (list.empty())
        return true;
    why.reason = Reason::access;
    why.text = "access refused: " + uid + " is not in the " + list;
    return false;
}

std::optional<uid_t> user_id(const std::string &name)
{
    if (auto id = decimal_id<uid_t>(name))
        return id;
    passwd pw{}, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->pw_uid;
}

std::optional<gid_t> group_id(const std::string &name)
{
    if (auto id = decimal_id<gid_t>(name))
        return id;
    group gr{}, *found = nullptr;
    std::vector<char> buf(65536);
    if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->gr_gid;
}

} // namespace qxd
