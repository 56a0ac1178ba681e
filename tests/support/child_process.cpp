// SPDX-License-Identifier: MIT
#include "child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "testutil.h"

// Runs programs by fork and execve, follows them with waitpid and finds out when a server among
// them takes connections. start() leaves a pid, and running() turns the end of that child into a
// stored status; signal(), wait() and wait_listening() go through running(), so none of them acts
// on a pid that has been reaped. start_server() joins start() and wait_listening(), and
// start_qxd() adds the command line.
extern char **environ;

namespace qxtest
{

namespace
{

// The emulator command line, its words separated by '|'; empty natively.
std::vector<std::string> emulator()
{
    // Empty words are dropped: "a|-b||c" gives "a", "-b" and "c". After the last word start is one
    // past the end, which ends the loop.
    std::vector<std::string> words;
    std::string s = QX_EMULATOR;
    size_t start = 0;
    while (start < s.size()) {
        size_t bar = s.find('|', start);
        if (bar == std::string::npos)
            bar = s.size();
        if (bar > start)
            words.push_back(s.substr(start, bar - start));
        start = bar + 1;
    }
    return words;
}

// The child's three standard descriptors, opened before the fork.
struct StdFiles {
    // -1 means not opened. The destructor closes the parent's copies on every way out of start();
    // the child keeps the duplicates it made with dup2.
    int in = -1, out = -1, err = -1;

    ~StdFiles()
    {
        for (int fd : {in, out, err})
            if (fd >= 0)
                close(fd);
    }
    // Empty, or what could not be opened.
    std::string open_all(const std::string &out_path, const std::string &err_path)
    {
        in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in < 0)
            return "/dev/null";
        // An empty path leaves the descriptor at -1, and start() then lets the child keep the
        // stream it inherited.
        if (!out_path.empty() && (out = open_output(out_path)) < 0)
            return out_path;
        // One path for both streams is opened once, so that they share a file offset; two separate
        // openings would overwrite each other's text.
        if (!err_path.empty() && err_path != out_path && (err = open_output(err_path)) < 0)
            return err_path;
        return "";
    }
    static int open_output(const std::string &path)
    {
        return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
};

} // namespace

int connect_unix(const std::string &path, int type)
{
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // close() may change errno, and the caller is promised the one from connect().
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

std::string find_on_path(const std::string &prog)
{
    if (prog.find('/') != std::string::npos)
        return prog;
    // Without PATH two usual directories are searched. An empty entry in PATH is skipped, not
    // taken as the current directory.
    std::istringstream path(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    for (std::string dir; std::getline(path, dir, ':');)
        if (!dir.empty() && access((dir + "/" + prog).c_str(), X_OK) == 0)
            return dir + "/" + prog;
    return "";
}

ChildProcess::~ChildProcess()
{
    // running() reaps a child that has already ended, so the signal goes only to one that still
    // exists. The waitpid that follows keeps it from staying a zombie.
    if (pid_ > 0 && running()) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::vector<std::string> build_program_argv(const std::vector<std::string> &argv)
{
    std::vector<std::string> words = emulator();
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

std::string ChildProcess::start(const std::vector<std::string> &argv, const std::string &out_path,
                                const std::string &err_path, bool on_host)
{
    // Everything the child needs is made before the fork: in a threaded
    // process only async-signal-safe calls may come between fork and exec.
    std::vector<std::string> words = on_host ? argv : build_program_argv(argv);
    std::vector<char *> cargv;
    for (std::string &w : words)
        cargv.push_back(w.data());
    cargv.push_back(nullptr);
    std::string prog = find_on_path(words[0]);
    if (prog.empty())
        prog = words[0]; // execve's error says the rest
    StdFiles files;
    std::string unopened = files.open_all(out_path, err_path);
    if (!unopened.empty())
        return "cannot open " + unopened + ": " + std::strerror(errno);
    const int out = files.out, err = err_path == out_path ? files.out : files.err;
    const std::string exec_failed = "cannot run " + prog + "\n";
    err_path_ = err_path;

    status_ = -1;
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // A caller that dies on the way must not leave its child running.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        if (own_group_)
            setpgid(0, 0);
        dup2(files.in, 0);
        if (out >= 0)
            dup2(out, 1);
        if (err >= 0)
            dup2(err, 2);
        execve(prog.c_str(), cargv.data(), environ);
        ssize_t ignored = write(2, exec_failed.data(), exec_failed.size());
        (void)ignored;
        _exit(127);
    }
    if (pid_ < 0)
        return "cannot start " + prog + ": " + std::strerror(errno);
    return "";
}

bool ChildProcess::running()
{
    // A status of 0 or more means the child was reaped; its pid may since belong to another
    // process and must not be asked about again.
    if (pid_ <= 0 || status_ >= 0)
        return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == 0)
        return true;
    // Exit code 3 gives 3, death by SIGKILL (9) gives 137, and a failing waitpid gives 255. None
    // is negative, so -1 stays free for "not ended".
    status_ = r < 0 ? 255 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
}

void ChildProcess::signal(int sig)
{
    if (running())
        ::kill(pid_, sig);
}

int ChildProcess::wait(std::chrono::milliseconds timeout)
{
    // The call to running() that ends the waiting also sets status_. After a timeout the child is
    // left running.
    if (!wait_until([&] { return !running(); }, timeout))
        return -1;
    return status_;
}

std::vector<std::string> thread_dirs(pid_t pid)
{
    std::vector<std::string> dirs;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(task.c_str());
    if (!d)
        return dirs;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            dirs.push_back(task + "/" + e->d_name);
    closedir(d);
    return dirs;
}

std::string ChildProcess::describe() const
{
    std::string text;
    for (const std::string &t : thread_dirs(pid_)) {
        text += "thread " + t.substr(t.rfind('/') + 1) + ": wait channel " + read_file(t + "/wchan");
        std::istringstream status(read_file(t + "/status"));
        // rfind from position 0 matches only at the start of the line, so a field name further
        // along does not count.
        for (std::string line; std::getline(status, line);)
            for (const char *field : {"State:", "SigPnd:", "ShdPnd:", "SigBlk:", "SigCgt:"})
                if (line.rfind(field, 0) == 0)
                    text += ", " + line;
        text += "\n";
    }
    return text.empty() ? "no thread of pid " + std::to_string(pid_) + " left\n" : text;
}

std::string ChildProcess::stderr_report() const
{
    if (err_path_.empty())
        return "";
    // Enough for a loader's or a sanitizer's complaint, not a whole log.
    const size_t keep = 4000;
    std::string text = read_file(err_path_);
    if (text.empty())
        return "; its standard error was empty";
    return "; its standard error:\n" + (text.size() > keep ? "..." + text.substr(text.size() - keep) : text);
}

std::string wait_listening(ChildProcess &child, const std::string &socket_path, int type,
                           std::chrono::milliseconds timeout)
{
    bool ended = false;
    bool up = wait_until(
        [&] {
            ended = !child.running();
            if (ended)
                return true;
            int fd = connect_unix(socket_path, type);
            if (fd >= 0)
                close(fd);
            return fd >= 0;
        },
        timeout);
    std::string why;
    if (ended || (up && !child.running()))
        why = "it ended (status " + std::to_string(child.wait()) + ") before it took connections on " +
              socket_path;
    else if (!up)
        why =
            "it took no connection on " + socket_path + " within " + std::to_string(timeout.count()) + " ms";
    else
        return "";
    return why + child.stderr_report();
}

std::string start_server(ChildProcess &child, const std::vector<std::string> &argv,
                         const std::string &out_path, const std::string &err_path,
                         const std::string &socket_path, int type)
{
    std::string why = child.start(argv, out_path, err_path);
    if (why.empty())
        why = wait_listening(child, socket_path, type);
    // If fork failed, the pid is negative and both calls do nothing. Otherwise the child is killed
    // and reaped before the reason is returned.
    if (!why.empty()) {
        child.signal(SIGKILL);
        child.wait();
    }
    return why;
}

std::vector<std::string> qxd_argv(const QxdCommand &cmd)
{
    std::vector<std::string> argv{cmd.binary, "--socket", cmd.socket, "--schema", cmd.schema};
    if (!cmd.state.empty()) {
        argv.push_back("--state");
        argv.push_back(cmd.state);
    }
    argv.insert(argv.end(), cmd.extra_args.begin(), cmd.extra_args.end());
    return argv;
}

std::string start_qxd(ChildProcess &child, const QxdCommand &cmd, const std::string &out_path,
                      const std::string &err_path)
{
    return start_server(child, qxd_argv(cmd), out_path, err_path, cmd.socket);
}

} // namespace qxtest
