// SPDX-License-Identifier: MIT
#include "commands.h"

namespace qxctl
{

namespace
{

const Command commands[] = {
    {"get", cmd_get},       {"set", cmd_set},         {"info", cmd_info},     {"dump", cmd_dump},
    {"watch", cmd_watch},   {"lock", cmd_lock},       {"unlock", cmd_unlock}, {"tables", cmd_tables},
    {"fields", cmd_fields}, {"clients", cmd_clients}, {"locks", cmd_locks},   {"stats", cmd_stats},
};

} // namespace

// Compares the whole word, case included, so abbreviations do not match. Returns null for an
// unknown word; otherwise the pointer is into the static table and stays valid throughout.
const Command *find_command(std::string_view name)
{
    for (const Command &c : commands)
        if (name == c.name)
            return &c;
    return nullptr;
}

} // namespace qxctl
