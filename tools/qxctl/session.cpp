// SPDX-License-Identifier: MIT
#include "session.h"

#include <cstdio>

namespace qxctl
{

bool connect(Context &c)
{
    auto client = qx::client::open(c.socket);
    if (!client) {
        std::fprintf(stderr, "qxctl: cannot reach the daemon at %s\n",
                     c.socket ? c.socket : QX_DEFAULT_SOCKET_PATH);
        return false;
    }
    c.client = std::move(*client);
    return true;
}

int fail(qx_error e, const std::string &what)
{
    std::fprintf(stderr, "qxctl: %s: %s\n", what.c_str(), qx_error_string(e));
    return exit_status(e);
}

std::string where(const std::string &table, unsigned row, const std::string &field)
{
    return table + "[" + std::to_string(row) + "]." + field;
}

qx_error describe(Context &c, const std::string &table, unsigned row, const std::string &arg, Field &out)
{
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
    out.name = info->name;
    out.number = number;
    out.info = std::move(*info);
    return QX_OK;
}

} // namespace qxctl
