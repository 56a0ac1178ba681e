/* SPDX-License-Identifier: MIT */
// The directories that hold qxd's files: the socket with its lock file, and
// the state file with its lock file and temporary. Whoever can write in
// such a directory could swap any of them for a link to a file of their
// choosing, or plant one of their own, so each must belong to qxd's user
// and be writable by nobody else.
#pragma once

#include <sys/stat.h>

#include <string>

namespace qxd
{

// The directory part of a path: "." for a bare name, "/" for "/name".
std::string dir_of(const std::string &path);

// Why the directory dir, as st describes it (from lstat, or fstat of a
// descriptor opened without following links), is no place for qxd's files;
// empty when it is one. role names it ("socket directory"), doing what qxd
// would keep there ("create the socket"), option the option that chose it.
std::string private_dir_fault(const struct stat &st, const std::string &dir, const char *role,
                              const char *doing, const char *option);

// Makes sure the directory of socket_path is safe to create files in: it is
// created (mode 0750: no access for others) when missing; an existing one
// must be a real directory owned by this user and writable by nobody else.
// false with the reason in err.
bool prepare_socket_dir(const std::string &socket_path, std::string &err);

} // namespace qxd
