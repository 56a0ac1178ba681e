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

// Opens the directory of socket_path for qxd to work in through the
// descriptor, once every directory on the way from "/" is safe: each one
// owned by root or this user, and writable by nobody else, but for a sticky
// directory such as /tmp, whose entries only their owners can move; the
// socket's own directory must be a real directory of this user that nobody
// else can write. A symbolic link on the way is followed when it lies in
// such a directory (and, in a sticky one, belongs to root or this user).
// A missing socket directory is created with create_mode, and given group
// create_group unless that is -1; with create_mode 0 it is not, and -1
// comes back with err empty. The descriptor (O_RDONLY, close-on-exec), or
// -1 with the reason in err.
int open_socket_dir(const std::string &socket_path, mode_t create_mode, gid_t create_group, std::string &err);

} // namespace qxd
