// SPDX-License-Identifier: MIT
#include "private_dir.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <deque>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qxd
{

// Opens the directory a socket is to be created in, after checking every directory on the way to
// it. open_socket_dir() starts at the root and takes one path component at a time relative to an
// open descriptor, following symbolic links itself, so that what is checked is also what is
// entered. Directories above the last are judged by above_fault(), the last by the stricter
// private_dir_fault(); both return an empty string when nothing is wrong. The last directory may
// be created on request. Failures close the current descriptor, put the reason in err and return
// -1.
std::string dir_of(const std::string &path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // For "/sock" the part before the slash would be empty, so "/" is given; "run/sock" gives
    // "run".
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The first fault found is returned. Only a stat that did not follow links can show a symbolic
// link; for one taken from a descriptor the later tests matter. Unlike in above_fault(), root's
// ownership is not enough unless this process runs as root.
std::string private_dir_fault(const struct stat &st, const std::string &dir, const char *role,
                              const char *doing, const char *option)
{
    const std::string where = std::string("the ") + role + " " + dir;
    const std::string advice =
        std::string("; refusing to ") + doing + " there. Use a directory of your own (" + option + ")";
    if (S_ISLNK(st.st_mode))
        return where + " is a symbolic link; give a real directory";
    if (!S_ISDIR(st.st_mode))
        return where + " is not a directory";
    if (st.st_uid != geteuid())
        return where + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " +
               std::to_string(geteuid()) + ")" + advice;
    // The sticky bit is no excuse here: 1777 is refused as writable by others, 0775 as writable by
    // its group. When both may write, the message says others.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return where + " can be written by " + ((st.st_mode & S_IWOTH) ? "others" : "its group") + " (mode " +
               mode + ")" + advice;
    }
    return "";
}

namespace
{

// Enough for any chain of links a system sets up (/var/run -> /run).
constexpr int kMaxLinks = 40;

bool trusted_owner(uid_t uid)
{
    return uid == 0 || uid == geteuid();
}

std::string mode_text(mode_t m)
{
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(m & 07777));
    return mode;
}

std::string join(const std::string &dir, const std::string &name)
{
    // Avoids "//run" for entries of the root.
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// The components of a path, without empty ones and ".".
void push_components(std::deque<std::string> &todo, const std::string &path)
{
    // ".." is kept as a component and left to the kernel, since after a symbolic link it can't be
    // resolved from the text alone.
    std::deque<std::string> parts;
    size_t at = 0;
    // The limit includes path.size(), so an empty path or one ending in a slash takes one more
    // turn, whose empty component is dropped.
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        std::string c = path.substr(at, slash - at);
        if (!c.empty() && c != ".")
            parts.push_back(c);
        at = slash + 1;
    }
    // Placed before what is still to do, in order: with "qxd" waiting, a link target "../run"
    // gives "..", "run", "qxd".
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

const char kAdvice[] = "; refusing to create the socket below it. Use a directory of your own (--socket)";

// Why a directory above the socket's own, as its descriptor's fstat says,
// is no place to pass through; empty when it is one.
std::string above_fault(const struct stat &st, const std::string &dir)
{
    const std::string where = "the directory " + dir + " above the socket";
    if (!trusted_owner(st.st_uid))
        return where + " belongs to uid " + std::to_string(st.st_uid) + ", not to root or this user (uid " +
               std::to_string(geteuid()) + "), who could swap what lies below it" + kAdvice;
    // In a sticky directory only an entry's owner, the directory's owner or root can rename or
    // remove it, so 1777 passes and 0777 does not.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        return where + " can be written by " + ((st.st_mode & S_IWOTH) ? "others" : "its group") + " (mode " +
               mode_text(st.st_mode) + ") and is not sticky" + kAdvice;
    return "";
}

// The root directory, reached from the current directory through "..":
// an emulator that maps absolute paths into a sysroot (qemu-user's -L)
// would give its sysroot for "/". Whatever moves meanwhile, the walk ends
// only at a directory that is its own parent, which is the root. Where a
// directory on the way cannot be searched, "/" it is.
int open_root(int flags)
{
    int fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Each level takes at least two bytes of a path, a slash and a letter, hence half of PATH_MAX.
    // The bound also ends the walk if directories keep moving.
    for (int depth = 0; fd >= 0 && depth < PATH_MAX / 2; ++depth) {
        int parent = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat here, up;
        if (parent < 0 || fstat(fd, &here) != 0 || fstat(parent, &up) != 0) {
            if (parent >= 0)
                close(parent);
            break;
        }
        if (here.st_dev == up.st_dev && here.st_ino == up.st_ino) {
            close(parent);
            // The walk's descriptor was opened with O_PATH, so the root is opened anew with the
            // flags the caller wants.
            int root = openat(fd, ".", flags | O_DIRECTORY | O_CLOEXEC);
            close(fd);
            return root;
        }
        close(fd);
        fd = parent;
    }
    if (fd >= 0)
        close(fd);
    return open("/", flags | O_DIRECTORY | O_CLOEXEC);
}

// Takes over fd and closes it. The message is built before the call, so close() can't change the
// errno it reports.
int fail_with(int fd, std::string &err, std::string why)
{
    if (fd >= 0)
        close(fd);
    err = std::move(why);
    return -1;
}

} // namespace

// Returns a descriptor the caller must close. A create_mode of 0 means don't create: a missing
// last directory then gives -1 with an empty err, which sets it apart from a real fault. A
// create_group of -1 leaves a new directory's group alone.
int open_socket_dir(const std::string &socket_path, mode_t create_mode, gid_t create_group, std::string &err)
{
    std::string dir = dir_of(socket_path);
    std::deque<std::string> todo;
    push_components(todo, dir);
    if (dir[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return fail_with(-1, err,
                             std::string("cannot tell the current directory: ") + std::strerror(errno));
        // Pushed second so that it lands in front: for "run" in /home/u the walk goes home, u,
        // run.
        push_components(todo, cwd);
    }

    std::string here = "/";
    int fd = open_root(O_PATH);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return fail_with(fd, err, std::string("cannot open /: ") + std::strerror(errno));
    if (std::string f = above_fault(st, "/"); !f.empty())
        return fail_with(fd, err, f);
    // Others may write here: only entries of root's and qxd's user's own,
    // which no one else can move in a sticky directory, are passed through.
    if (todo.empty()) {
        // The socket lies in / itself.
        close(fd);
        // Opened again because the walk's O_PATH descriptor is not what callers get, and judged by
        // the stricter rule since / is now the socket's own directory.
        fd = open_root(O_RDONLY);
        if (fd < 0 || fstat(fd, &st) != 0)
            return fail_with(fd, err, std::string("cannot open /: ") + std::strerror(errno));
        std::string f = private_dir_fault(st, "/", "socket directory", "create the socket", "--socket");
        return f.empty() ? fd : fail_with(fd, err, f);
    }
    bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    int links = 0;
    while (!todo.empty()) {
        std::string name = todo.front();
        todo.pop_front();
        const bool last = todo.empty();
        const std::string path = join(here, name);
        bool created = false;
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Only the last component may be missing; directories above it are not created.
            if (errno != ENOENT || !last)
                return fail_with(fd, err, "cannot examine " + path + ": " + std::strerror(errno));
            if (create_mode == 0)
                return fail_with(fd, err, "");
            // EEXIST: someone made it meanwhile; the checks below judge it.
            if (mkdirat(fd, name.c_str(), create_mode) != 0 && errno != EEXIST)
                return fail_with(fd, err,
                                 "cannot create the socket directory " + path + ": " + std::strerror(errno));
            created = true;
            if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return fail_with(fd, err, "cannot examine " + path + ": " + std::strerror(errno));
        }
        if (S_ISLNK(st.st_mode) && !last) {
            // In a sticky directory anyone may place a link, so its owner counts: with uid 1000
            // running, a link of uid 1001 in /tmp is refused, one of root's is followed.
            if (shared && !trusted_owner(st.st_uid))
                return fail_with(fd, err,
                                 "the symbolic link " + path + " above the socket belongs to uid " +
                                     std::to_string(st.st_uid) + " and lies in " + here +
                                     ", which others can write" + kAdvice);
            char target[PATH_MAX];
            // readlinkat() writes no terminator; one byte is kept free for it.
            ssize_t n = readlinkat(fd, name.c_str(), target, sizeof target - 1);
            // The count runs over the whole walk, so links that point at each other end at the
            // 41st instead of looping.
            if (n <= 0 || ++links > kMaxLinks)
                return fail_with(fd, err, "cannot follow the symbolic link " + path);
            target[n] = 0;
            push_components(todo, target);
            // An absolute target starts again from the root, and shared must be taken from there
            // because st still described the link. A relative one goes on from fd, the directory
            // the link lies in.
            if (target[0] == '/') {
                close(fd);
                here = "/";
                fd = open_root(O_PATH);
                if (fd < 0 || fstat(fd, &st) != 0)
                    return fail_with(fd, err, std::string("cannot open /: ") + std::strerror(errno));
                shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
            }
            continue;
        }
        // A link as the last component is not followed but refused here. Checking before the open
        // also gives a clearer message than a failed openat() would.
        if (last) {
            if (std::string f =
                    private_dir_fault(st, path, "socket directory", "create the socket", "--socket");
                !f.empty())
                return fail_with(fd, err, f);
        } else if (!S_ISDIR(st.st_mode)) {
            return fail_with(fd, err, path + " is not a directory");
        }
        // O_NOFOLLOW makes the open fail if the entry has become a link since it was examined.
        // O_PATH passes directories that may be searched but not read; the last one needs
        // O_RDONLY, as fchown() below doesn't work on an O_PATH descriptor.
        int next =
            openat(fd, name.c_str(), (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
        // Judged again from the descriptor: the entry may have changed since.
        if (fd < 0 || fstat(fd, &st) != 0)
            return fail_with(fd, err, "cannot open " + path + ": " + std::strerror(errno));
        std::string f = last
                            ? private_dir_fault(st, path, "socket directory", "create the socket", "--socket")
                            : above_fault(st, path);
        if (!f.empty())
            return fail_with(fd, err, f);
        // Done through the descriptor just judged, so the name can't lead elsewhere by now. The
        // owner argument of -1 leaves the owner unchanged.
        if (created && create_group != static_cast<gid_t>(-1) &&
            fchown(fd, static_cast<uid_t>(-1), create_group) != 0)
            return fail_with(
                fd, err, "cannot give the socket directory " + path + " its group: " + std::strerror(errno));
        here = path;
        shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    }
    return fd;
}

} // namespace qxd
