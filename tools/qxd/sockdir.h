/* SPDX-License-Identifier: MIT */
// The directory that holds qxd's socket and its lock file.
#pragma once

#include <string>

namespace qxd
{

// Makes sure the directory of socket_path is safe to create files in: it is
// created (mode 0750: no access for others) when missing; an existing one
// must be a real directory owned by this user and writable by nobody else,
// since whoever can write there could swap the socket or its lock file for
// a link to a file of their choosing. false with the reason in err.
bool prepare_socket_dir(const std::string &socket_path, std::string &err);

} // namespace qxd
