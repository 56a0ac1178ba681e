// SPDX-License-Identifier: MIT
#include "session.h"

#include <sys/un.h>

#include <cstdio>

#include "explain.h"

namespace qxctl
{

bool connect(Context &c, qx::client_options o)
{
    if (c.socket)
        o.socket_path = c.socket;
    o.request_timeout = c.timeout;
    o.daemon_uid = c.daemon_uid;
    std::string path = c.socket ? c.socket : QX_DEFAULT_SOCKET_PATH;
    // The library would refuse it too; said here in qxctl's own words.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        Failure f;
        f.extra["socket"] = path;
        fail_own(c, std::move(f),
                 "the socket path " + path + " is " + std::to_string(path.size()) +
                     " bytes long; a socket address holds at most " +
                     std::to_string(sizeof(sockaddr_un{}.sun_path) - 1),
                 "socket_path_too_long", no_daemon);
        return false;
    }
    auto client = qx::client::open(o);
    if (!client) {
        std::string why = "cannot reach the daemon at " + path;
        Failure f;
        f.extra["socket"] = path;
        if (c.daemon_uid) {
            // The library has said so when it refused the peer.
            why += " (or it does not run as " + c.daemon_user + ")";
            f.extra["daemon_user"] = c.daemon_user;
        }
        fail_own(c, std::move(f), why, "no_daemon", no_daemon);
        return false;
    }
    c.client = std::move(*client);
    return true;
}

int fail(Context &c, qx_error e, Failure f)
{
    f.command = c.command;
    f.error = qx_error_string(e);
    f.code = error_name(e);
    f.status = exit_status(e);
    if (e == QX_NOSUCH_ITEM)
        explain_not_found(c, f);
    else if (e == QX_ERROR)
        explain_refusal(c, f);
    else if (e == QX_SHUTDOWN && !c.answered)
        explain_closed_at_once(f);
    return report(c.json, f);
}

// Asks the daemon nothing, so it also works before a connection exists, as in connect. A detail or
// extra members already in f are kept.
int fail_own(const Context &c, Failure f, std::string error, std::string code, int status)
{
    f.command = c.command;
    f.error = std::move(error);
    f.code = std::move(code);
    f.status = status;
    return report(c.json, f);
}

std::string where(const std::string &table, unsigned row, const std::string &field)
{
    return table + "[" + std::to_string(row) + "]." + field;
}

qx_error describe(Context &c, const std::string &table, unsigned row, const std::string &arg, Field &out)
{
    // "#12" becomes number 12. std::stoi throws on text without a leading number or out of range,
    // so arg must have passed its check first.
    if (!arg.empty() && arg[0] == '#')
        return describe_by_number(c, table, row, std::stoi(arg.substr(1)), out);
    return describe_by_name(c, table, row, arg, out);
}

qx_error describe_by_name(Context &c, const std::string &table, unsigned row, const std::string &name,
                          Field &out)
{
    auto info = c.client.info(table, row, name);
    if (!info)
        return info.error();
    c.answered = true;
    // The name as given: longer than the 63 bytes a request carries, it
    // still names the field in every message.
    out.name = name;
    out.info = std::move(*info);
    return QX_OK;
}

qx_error describe_by_number(Context &c, const std::string &table, unsigned row, int number, Field &out)
{
    auto info = c.client.info_by_index(table, row, number);
    if (!info)
        return info.error();
    c.answered = true;
    out.name = info->name;
    out.number = number;
    out.info = std::move(*info);
    return QX_OK;
}

} // namespace qxctl
