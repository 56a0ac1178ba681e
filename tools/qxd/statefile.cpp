// SPDX-License-Identifier: MIT
#include "statefile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "jsonread.h"
#include "private_dir.h"
#include "valuejson.h"
#include "valuetext.h"

using nlohmann::ordered_json;

namespace qxd
{

namespace
{

// The file's marker and version, so a file of another kind is refused
// rather than half-loaded.
constexpr const char *kFormatKey = "qxd-state";
// Version 1 held each value as the hex of its bytes in the memory of the
// host that saved it, so numbers read right only on a host of the same byte
// order. Version 2 holds text forms, the same on every host; version 1 is
// still read, as the reading host's own memory image.
constexpr int kHexVersion = 1;
constexpr int kFormatVersion = 2;
// FILE.bad, then FILE.bad.1 up to this.
constexpr int kMaxBadCopies = 9;
// Saves go out in pieces of this size, never as one text of the whole store.
constexpr size_t kWriteBuffer = 64 * 1024;
constexpr size_t kShown = 40;

std::string errtext(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// What a stat says a directory entry is, for messages.
const char *kind_of(mode_t mode)
{
    return S_ISLNK(mode)    ? "a symbolic link"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISSOCK(mode) ? "a socket"
           : S_ISDIR(mode)  ? "a directory"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
                            : "not a regular file";
}

// A saved value for a message: a short excerpt of its JSON text.
std::string shown(const ordered_json &saved)
{
    return qxtools::json_excerpt(saved, kShown);
}

std::string shown_name(const std::string &name)
{
    return qxtools::excerpt(name, kShown);
}

// Reads a saved value into v: the text it stands for in the type's text
// form, or, for a text type, {"hex": its bytes} (what earlier files held
// for texts that JSON cannot carry).
bool read_value(int type, const ordered_json &saved, Value &v, std::string &why)
{
    if (qxtools::is_text_type(type) && saved.is_object() && saved.size() == 1 && saved.contains("hex")) {
        const ordered_json &hex = saved["hex"];
        if (hex.is_string() && qxtools::from_hex(hex.get<std::string>(), v))
            return true;
        why = "\"hex\" must hold an even number of hex digits";
        return false;
    }
    std::string text;
    if (!qxtools::json_to_text(saved, text)) {
        why = qxtools::is_text_type(type) ? "a text is a JSON string" : "not a text, number or boolean";
        return false;
    }
    return qxtools::parse_value(type, text, v, why);
}

} // namespace

// Lines about values that do not fit, each kind once with a count of the
// rows alike, so that a changed schema of 65536 rows gives a few lines.
class LoadWarnings
{
  public:
    void add(const std::string &kind, std::string line)
    {
        auto [it, fresh] = index_.emplace(kind, lines_.size());
        if (fresh)
            lines_.push_back({std::move(line), 0});
        else
            ++lines_[it->second].second;
    }
    // A line said once however often it comes up, with no count.
    void once(const std::string &kind, std::string line)
    {
        if (index_.emplace(kind, lines_.size()).second)
            lines_.push_back({std::move(line), 0});
    }
    void move_to(std::vector<std::string> &out)
    {
        for (auto &[line, more] : lines_)
            out.push_back(more ? line + " (and " + std::to_string(more) + " more like it)" : line);
        lines_.clear();
        index_.clear();
    }

  private:
    std::vector<std::pair<std::string, size_t>> lines_;
    std::map<std::string, size_t> index_;
};

// The save's text, written out as it grows.
class StateWriter
{
  public:
    explicit StateWriter(int fd) : fd_(fd) { buf_.reserve(kWriteBuffer + 4096); }
    std::string &buf() { return buf_; }
    StateWriter &operator<<(std::string_view s)
    {
        buf_ += s;
        return *this;
    }
    void string(std::string_view s) { qxtools::append_json_string(buf_, s); }
    void json(const ordered_json &j)
    {
        buf_ += j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    }
    // The key of the next member of an object, after lead for the first
    // member and sep for the others; first is cleared.
    void key(bool &first, const char *lead, const char *sep, std::string_view k)
    {
        buf_ += first ? lead : sep;
        first = false;
        string(k);
        buf_ += ": ";
    }
    // Call between values; writes out a full buffer.
    void maybe_flush()
    {
        if (buf_.size() >= kWriteBuffer)
            flush();
    }
    bool flush()
    {
        ok_ = ok_ && write_all(fd_, buf_.data(), buf_.size());
        buf_.clear();
        return ok_;
    }

  private:
    int fd_;
    bool ok_ = true;
    std::string buf_;
};

// Reads one state file into a store; see StateFile::load.
class StateLoader
{
  public:
    StateLoader(const std::string &path, Store &st, StateFile::Foreign &fg, bool prune)
        : path_(path), st_(st), s_(st.schema()), fg_(fg), prune_(prune), saved_as_(s_.tables.size()),
          types_read_(s_.tables.size(), false)
    {
    }

    // Rows are taken as the reader completes them, once the version and
    // the types are known, as they are in files qxd wrote; a file that
    // gives them after the rows, or gives no types (one written by hand),
    // is read a second time with them known. Either way no more than a row
    // of the file is held at a time, besides what the store keeps.
    bool load(int fd, std::string &err, std::vector<std::string> &warnings)
    {
        ordered_json doc;
        if (!read(fd, doc, err))
            return false;
        auto tables = doc.is_object() ? doc.find("tables") : doc.end();
        if (!doc.is_object() || !doc.contains(kFormatKey) || tables == doc.end() || !tables->is_object())
            return fail(err, "not a qxd state file");
        if (!version_ok())
            return fail(err, err_);
        if (!types_.is_null() && !types_.is_object())
            return fail(err, "\"types\" is not an object of tables");
        if (rows_waiting_) {
            second_reading_ = true;
            if (lseek(fd, 0, SEEK_SET) != 0)
                return fail(err, errtext("cannot read"));
            if (!read(fd, doc, err))
                return false;
            tables = doc.find("tables");
            if (tables == doc.end() || !tables->is_object())
                return fail(err, "not a qxd state file");
        }
        for (auto &[tname, rows] : tables->items()) {
            if (!rows.is_array())
                return fail(err, "tables." + shown_name(tname) + " is not a list of rows");
            // A table the schema lacks is kept even with no rows.
            if (find_table(s_, tname.c_str()) < 0)
                foreign_table(tname);
        }
        keep_foreign_types();
        warn_.move_to(warnings);
        return true;
    }

  private:
    bool fail(std::string &err, const std::string &why)
    {
        err = path_ + ": " + why;
        return false;
    }

    bool read(int fd, ordered_json &doc, std::string &err)
    {
        qxtools::JsonInput in(fd);
        std::string why;
        bool ok = qxtools::read_json(
            in, doc, why, [this](const qxtools::JsonPath &p, ordered_json &v) { return take(p, v); });
        if (in.read_errno() != 0) {
            errno = in.read_errno();
            return fail(err, errtext("cannot read"));
        }
        if (!ok)
            return fail(err, "not a qxd state file (" + why + ")");
        if (!err_.empty())
            return fail(err, err_);
        return true;
    }

    // Whether the document keeps a value the reader has completed: the
    // version, the types and the frame of the tables. A row is taken or
    // left for the second reading, and anything else is dropped at once.
    bool take(const qxtools::JsonPath &p, ordered_json &v)
    {
        if (!err_.empty())
            return false;
        if (p.empty())
            return true;
        if (p[0].is_index)
            return false;
        const std::string &top = p[0].key;
        if (top == kFormatKey) {
            if (p.size() > 1)
                return false;
            if (!second_reading_) {
                version_ = v;
                have_version_ = true;
            }
            return true;
        }
        if (top == "types") {
            if (p.size() == 1 && !second_reading_)
                types_ = v;
            return true;
        }
        if (top != "tables")
            return false;
        if (p.size() == 1)
            return true;
        if (p.size() == 2)
            return !p[1].is_index;
        if (p.size() > 3)
            return true; // inside a row, until it is whole
        if (!p[1].is_index && p[2].is_index) {
            // Once a row has waited, all do, so that none is taken twice.
            if (second_reading_ || (!rows_waiting_ && ready()))
                row(p[1].key, p[2].index, v);
            else
                rows_waiting_ = true;
        }
        return false;
    }

    bool version_ok()
    {
        if (version_ != kHexVersion && version_ != kFormatVersion) {
            err_ = "state file version " + shown(version_) + ", this qxd reads versions " +
                   std::to_string(kHexVersion) + " and " + std::to_string(kFormatVersion);
            return false;
        }
        hex_ = version_ == kHexVersion;
        return true;
    }

    bool ready() { return have_version_ && types_.is_object() && version_ok(); }

    // The type each field of table ti was saved as, by field number: from
    // the file's "types", or the field's own type where it has none there
    // (a file written by hand may leave them out).
    const std::vector<int> *saved_types(int ti)
    {
        const TableDef &t = s_.tables[static_cast<size_t>(ti)];
        std::vector<int> &out = saved_as_[static_cast<size_t>(ti)];
        if (types_read_[static_cast<size_t>(ti)])
            return &out;
        types_read_[static_cast<size_t>(ti)] = true;
        for (const FieldDef &f : t.fields)
            out.push_back(f.type);
        if (hex_ || types_.is_null())
            return &out;
        auto mine = types_.find(t.name);
        if (mine == types_.end())
            return &out;
        if (!mine->is_object()) {
            err_ = "types." + t.name + " is not an object of field types";
            return nullptr;
        }
        for (auto &[fname, tname] : mine->items()) {
            int fi = find_field(t, fname.c_str());
            if (fi < 0)
                continue;
            out[static_cast<size_t>(fi)] =
                tname.is_string() ? qxtools::type_from_name(tname.get<std::string>()) : -1;
            if (out[static_cast<size_t>(fi)] < 0) {
                err_ =
                    "types." + t.name + "." + t.fields[static_cast<size_t>(fi)].name + " is not a type name";
                return nullptr;
            }
        }
        return &out;
    }

    // Keeps the types of what the schema lacks, for the next save to write
    // back with the values.
    void keep_foreign_types()
    {
        if (prune_ || hex_ || !types_.is_object())
            return;
        for (auto &[tname, fields] : types_.items()) {
            int ti = find_table(s_, tname.c_str());
            if (ti < 0) {
                if (fg_.tables.contains(tname))
                    fg_.types[tname] = fields;
                continue;
            }
            if (!fields.is_object() || !s_.tables[static_cast<size_t>(ti)].kept)
                continue;
            for (auto &[fname, type] : fields.items())
                if (find_field(s_.tables[static_cast<size_t>(ti)], fname.c_str()) < 0)
                    fg_.types[tname][fname] = type;
        }
    }

    // Values the schema has no place for: kept, unless pruned or in a
    // file of version 1, whose hex no later file could read.
    bool keeping() const { return !prune_ && !hex_; }
    const char *fate() const
    {
        return prune_ ? "dropped (--prune-state)" : hex_ ? "dropped" : "kept in the state file";
    }

    // The rows kept of a table the schema lacks; null when they are not kept.
    ordered_json *foreign_table(const std::string &tname)
    {
        warn_.once("table " + tname,
                   "table " + shown_name(tname) + " is not in the schema; its values are " + fate());
        if (!keeping())
            return nullptr;
        ordered_json &rows = fg_.tables[tname];
        if (rows.is_null())
            rows = ordered_json::array();
        return &rows;
    }

    void row(const std::string &tname, size_t r, ordered_json &saved_row)
    {
        int ti = find_table(s_, tname.c_str());
        if (ti < 0) {
            if (ordered_json *rows = foreign_table(tname))
                rows->push_back(std::move(saved_row));
            return;
        }
        const TableDef &t = s_.tables[static_cast<size_t>(ti)];
        if (!t.kept) {
            warn_.add("unkept " + t.name,
                      "table " + t.name + " is not kept (\"persist\": false); its saved values are dropped");
            return;
        }
        const std::string place = t.name + "[" + std::to_string(r) + "]";
        if (!saved_row.is_object()) {
            err_ = "tables." + place + " is not an object";
            return;
        }
        if (r >= t.rows) {
            warn_.add("rows " + t.name, "table " + t.name + " now has " + std::to_string(t.rows) +
                                            " rows; the values of row " + std::to_string(r) + " are " +
                                            fate());
            if (keeping())
                fg_.extra_rows[static_cast<size_t>(ti)].push_back(std::move(saved_row));
            return;
        }
        const std::vector<int> *saved_as = saved_types(ti);
        if (!saved_as)
            return;
        ordered_json foreign = ordered_json::object();
        for (auto &[fname, saved] : saved_row.items()) {
            const std::string at = place + "." + shown_name(fname);
            int fi = find_field(t, fname.c_str());
            if (fi < 0) {
                warn_.add("field " + t.name + "." + fname,
                          at + " is not in the schema; its values are " + fate());
                if (keeping())
                    foreign[fname] = std::move(saved);
                continue;
            }
            const FieldDef &f = t.fields[static_cast<size_t>(fi)];
            if (!f.kept) {
                warn_.add("unkept " + t.name + "." + f.name,
                          at + " is not kept (\"persist\": false); its saved values are dropped");
                continue;
            }
            if (!field(ti, static_cast<uint32_t>(r), fi, (*saved_as)[static_cast<size_t>(fi)], saved, at))
                return;
        }
        if (!foreign.empty())
            fg_.fields[static_cast<size_t>(ti)].emplace_back(static_cast<uint32_t>(r), std::move(foreign));
    }

    // One saved value of a field of the schema; false when it is damage.
    bool field(int ti, uint32_t r, int fi, int saved_as, const ordered_json &saved, const std::string &at)
    {
        const FieldDef &f = s_.tables[static_cast<size_t>(ti)].fields[static_cast<size_t>(fi)];
        const std::string kind = s_.tables[static_cast<size_t>(ti)].name + "." + f.name;
        Value v;
        std::string why;
        if (hex_) {
            if (!saved.is_string() || !qxtools::from_hex(saved.get<std::string>(), v)) {
                err_ = at + " is not a hex byte string";
                return false;
            }
        } else {
            // The same bytes under a signed or unsigned name of one width
            // read on: the wire never told them apart.
            if (qxtools::wire_type(saved_as) != f.wire_type()) {
                warn_.add("type " + kind, at + ": saved as " + qxtools::type_name(saved_as) +
                                              ", the field is now " + qxtools::type_name(f.type) +
                                              "; the default is used");
                return true;
            }
            if (!read_value(saved_as, saved, v, why)) {
                err_ = at + ": " + shown(saved) + " does not read as type " + qxtools::type_name(saved_as) +
                       " (" + why + ")";
                return false;
            }
        }
        if (check_value(f, f.wire_type(), v.data(), v.size(), why) != BRUMO_RESP_CODE_OK) {
            warn_.add("fit " + kind,
                      at + ": the saved value no longer fits the field (" + why + "); the default is used");
            return true;
        }
        st_.set(ti, r, fi, v.data(), v.size());
        return true;
    }

    const std::string &path_;
    Store &st_;
    const Schema &s_;
    StateFile::Foreign &fg_;
    const bool prune_;
    ordered_json version_;
    bool have_version_ = false;
    ordered_json types_;
    bool rows_waiting_ = false;   // rows came before the version and types
    bool second_reading_ = false; // and are taken in a reading of their own
    bool hex_ = false;
    std::vector<std::vector<int>> saved_as_;
    std::vector<bool> types_read_;
    LoadWarnings warn_;
    std::string err_; // the first damage found
};

StateFile::~StateFile()
{
    // The lock ends with its descriptor.
    if (lock_fd_ >= 0)
        close(lock_fd_);
    if (dir_fd_ >= 0)
        close(dir_fd_);
}

bool StateFile::open(const std::string &path, std::string &err)
{
    path_ = path;
    dir_ = dir_of(path);
    auto slash = path.rfind('/');
    base_ = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base_.empty() || base_ == "." || base_ == "..") {
        err = "--state needs the path of a file, not \"" + qxtools::printable(path) + "\"";
        return false;
    }
    // Opened once, without following a link, and checked through the
    // descriptor: every later step works in this directory whatever
    // becomes of its path.
    dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // A link (O_NOFOLLOW) or no directory at all: said as for the socket's.
    int open_errno = errno;
    if (dir_fd_ < 0 && (open_errno == ELOOP || open_errno == ENOTDIR) && lstat(dir_.c_str(), &st) == 0) {
        err = private_dir_fault(st, dir_, "state directory", "keep the state", "--state");
        if (!err.empty())
            return false;
    }
    if (dir_fd_ < 0 || fstat(dir_fd_, &st) != 0) {
        errno = dir_fd_ < 0 ? open_errno : errno;
        err = errtext("cannot save the state in " + dir_);
        return false;
    }
    err = private_dir_fault(st, dir_, "state directory", "keep the state", "--state");
    if (!err.empty())
        return false;
    if (access(dir_.c_str(), W_OK | X_OK) != 0) {
        err = errtext("cannot save the state in " + dir_);
        return false;
    }

    const std::string lock = base_ + ".lock";
    lock_fd_ = openat(dir_fd_, lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (lock_fd_ < 0 || fstat(lock_fd_, &st) != 0) {
        err = errtext("cannot open the lock file " + path_ + ".lock");
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        err = "the lock file " + path_ + ".lock is not a regular file of this user; remove it";
        return false;
    }
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            err = errtext("cannot lock " + path_ + ".lock");
            return false;
        }
        char pid[24] = "";
        ssize_t n = pread(lock_fd_, pid, sizeof pid - 1, 0);
        pid[n > 0 ? n : 0] = 0;
        long other = std::strtol(pid, nullptr, 10);
        err = "another qxd" + (other > 0 ? " (pid " + std::to_string(other) + ")" : std::string()) +
              " is using the state file " + path_ + "; not starting, so that neither overwrites the other";
        return false;
    }
    // The pid is only for the message of a second qxd; the lock holds
    // whether or not it is written.
    std::string me = std::to_string(getpid()) + "\n";
    if (ftruncate(lock_fd_, 0) == 0) {
        ssize_t w = pwrite(lock_fd_, me.data(), me.size(), 0);
        (void)w;
    }

    // A temporary left by a crash in the middle of a save is stale: the
    // rename never happened, so the file still holds the older whole state.
    // Removing it follows no link; one of another user means someone else
    // wrote in this directory, and qxd stops there.
    const std::string tmp = base_ + ".tmp";
    if (fstatat(dir_fd_, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (st.st_uid != geteuid()) {
            err = path_ + ".tmp belongs to uid " + std::to_string(st.st_uid) +
                  ", not to this user; qxd made no such file. Remove it by hand";
            return false;
        }
        if (unlinkat(dir_fd_, tmp.c_str(), 0) != 0) {
            err = errtext("cannot remove the stale " + path_ + ".tmp");
            return false;
        }
    }
    return true;
}

StateFile::Loaded StateFile::load(Store &st, bool prune, std::string &err, std::vector<std::string> &warnings)
{
    err.clear();
    forget_foreign(st.schema());
    // O_NONBLOCK: a FIFO put in the file's place must not hold up the start.
    int fd = openat(dir_fd_, base_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return Loaded::Ok;
        err = errno == ELOOP ? path_ + " is a symbolic link; qxd reads only a regular file of its own"
                             : errtext(path_ + ": cannot open");
        return Loaded::Refused;
    }
    struct stat sb;
    if (fstat(fd, &sb) != 0)
        err = errtext(path_ + ": cannot examine");
    else if (!S_ISREG(sb.st_mode))
        err = path_ + " is " + kind_of(sb.st_mode) +
              ", not a regular file; qxd reads only a regular file of its own";
    else if (sb.st_uid != geteuid())
        err = path_ + " belongs to uid " + std::to_string(sb.st_uid) + ", not to this user (uid " +
              std::to_string(geteuid()) + "); qxd reads only a state file of its own";
    if (!err.empty()) {
        close(fd);
        return Loaded::Refused;
    }
    // The file may hold passphrases.
    if ((sb.st_mode & 077) != 0) {
        if (fchmod(fd, 0600) == 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(sb.st_mode & 07777));
            warnings.push_back(path_ + " had mode " + mode + ", open to others; it is now 0600");
        }
    }
    StateLoader loader(path_, st, foreign_, prune);
    bool loaded = loader.load(fd, err, warnings);
    close(fd);
    if (!loaded) {
        st.reset();
        forget_foreign(st.schema());
        return Loaded::Damaged;
    }
    return Loaded::Ok;
}

void StateFile::forget_foreign(const Schema &schema)
{
    foreign_ = Foreign{};
    foreign_.fields.resize(schema.tables.size());
    foreign_.extra_rows.resize(schema.tables.size());
}

bool StateFile::set_aside(std::string &kept_as, std::string &err)
{
    for (int i = 0; i <= kMaxBadCopies; ++i) {
        std::string bad = base_ + ".bad" + (i ? "." + std::to_string(i) : "");
        int r = renameat2(dir_fd_, base_.c_str(), dir_fd_, bad.c_str(), RENAME_NOREPLACE);
        if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the flag: a link never replaces either.
            r = linkat(dir_fd_, base_.c_str(), dir_fd_, bad.c_str(), 0);
            if (r == 0 && unlinkat(dir_fd_, base_.c_str(), 0) != 0)
                r = -1;
        }
        if (r == 0) {
            fsync(dir_fd_);
            kept_as = dir_ + "/" + bad;
            return true;
        }
        if (errno != EEXIST) {
            err = errtext("cannot rename " + path_ + " to " + dir_ + "/" + bad);
            return false;
        }
    }
    err = path_ + ".bad and " + path_ + ".bad.1 to .bad." + std::to_string(kMaxBadCopies) +
          " all exist; remove those no longer needed";
    return false;
}

// "types": the kept fields of the schema's tables, with the types of the
// fields they lack kept from the file, then the tables it lacks.
void StateFile::write_types(StateWriter &out, const Schema &schema) const
{
    out << " \"types\": {";
    bool first = true;
    for (const TableDef &t : schema.tables) {
        if (!t.kept)
            continue;
        out.key(first, "\n  ", ",\n  ", t.name);
        out << "{";
        bool ffirst = true;
        for (const FieldDef &f : t.fields)
            if (f.kept) {
                out.key(ffirst, "", ", ", f.name);
                out << "\"" << qxtools::type_name(f.type) << "\"";
            }
        if (auto more = foreign_.types.find(t.name); more != foreign_.types.end())
            for (auto &[fname, type] : more->items()) {
                out.key(ffirst, "", ", ", fname);
                out.json(type);
            }
        out << "}";
    }
    for (auto &[tname, types] : foreign_.types.items())
        if (find_table(schema, tname.c_str()) < 0) {
            out.key(first, "\n  ", ",\n  ", tname);
            out.json(types);
        }
    out << (first ? "}" : "\n }");
}

// "tables": every row of the kept tables, each on a line, with the fields
// and rows the schema lacks kept from the file, then the tables it lacks.
void StateFile::write_tables(StateWriter &out, const Snapshot &s) const
{
    const Schema &schema = s.schema();
    out << " \"tables\": {";
    bool first = true;
    for (size_t ti = 0; ti < schema.tables.size(); ++ti) {
        const TableDef &t = schema.tables[ti];
        if (!t.kept)
            continue;
        out.key(first, "\n  ", ",\n  ", t.name);
        out << "[";
        const auto &foreign_fields = foreign_.fields[ti];
        size_t next_foreign = 0;
        for (uint32_t r = 0; r < t.rows; ++r) {
            out << (r ? ",\n   {" : "\n   {");
            bool ffirst = true;
            for (size_t fi = 0; fi < t.fields.size(); ++fi) {
                const FieldDef &f = t.fields[fi];
                if (!f.kept)
                    continue;
                out.key(ffirst, "", ", ", f.name);
                std::string_view v = s.get(static_cast<int>(ti), r, static_cast<int>(fi));
                const auto *p = reinterpret_cast<const uint8_t *>(v.data());
                if (qxtools::is_text_type(f.type) && !qxtools::is_utf8(v))
                    out << "{\"hex\": \"" << qxtools::to_hex(p, v.size()) << "\"}";
                else
                    qxtools::append_json(out.buf(), f.type, p, v.size());
            }
            if (next_foreign < foreign_fields.size() && foreign_fields[next_foreign].first == r) {
                for (auto &[fname, saved] : foreign_fields[next_foreign].second.items()) {
                    out.key(ffirst, "", ", ", fname);
                    out.json(saved);
                }
                ++next_foreign;
            }
            out << "}";
            out.maybe_flush();
        }
        for (const ordered_json &extra : foreign_.extra_rows[ti]) {
            out << ",\n   ";
            out.json(extra);
            out.maybe_flush();
        }
        out << "\n  ]";
    }
    for (auto &[tname, rows] : foreign_.tables.items()) {
        out.key(first, "\n  ", ",\n  ", tname);
        out << "[";
        for (size_t r = 0; r < rows.size(); ++r) {
            out << (r ? ",\n   " : "\n   ");
            out.json(rows[r]);
            out.maybe_flush();
        }
        out << (rows.empty() ? "]" : "\n  ]");
    }
    out << (first ? "}" : "\n }");
}

bool StateFile::save(const Snapshot &s, std::string &err) const
{
    const std::string tmp = base_ + ".tmp";
    if (unlinkat(dir_fd_, tmp.c_str(), 0) != 0 && errno != ENOENT) {
        err = errtext("cannot remove " + path_ + ".tmp");
        return false;
    }
    int fd = openat(dir_fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        err = errtext("cannot create " + path_ + ".tmp");
        return false;
    }
    // Whatever the umask, the file is its owner's alone.
    bool ok = fchmod(fd, 0600) == 0;
    StateWriter out(fd);
    out << "{\n \"" << kFormatKey << "\": " << std::to_string(kFormatVersion) << ",\n";
    write_types(out, s.schema());
    out << ",\n";
    write_tables(out, s);
    out << "\n}\n";
    ok = out.flush() && ok && fsync(fd) == 0;
    // close reports a write the file system deferred.
    ok = close(fd) == 0 && ok;
    if (!ok) {
        err = errtext("cannot write " + path_ + ".tmp");
        unlinkat(dir_fd_, tmp.c_str(), 0);
        return false;
    }
    if (renameat(dir_fd_, tmp.c_str(), dir_fd_, base_.c_str()) != 0) {
        err = errtext("cannot rename " + path_ + ".tmp to " + path_);
        unlinkat(dir_fd_, tmp.c_str(), 0);
        return false;
    }
    // The rename is durable only once the directory entry is on disk.
    fsync(dir_fd_);
    return true;
}

} // namespace qxd
