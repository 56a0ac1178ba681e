/* SPDX-License-Identifier: MIT */
// Reading the JSON files qxd trusts with its configuration and its values
// (the schema, the state file). The JSON reader alone would keep the last
// of two equal keys in one object and quote the text around an error, a
// whole token of it, in its message; this reader refuses a key given twice,
// naming the place, and quotes at most a short escaped excerpt. It also
// refuses what no file of qxd's holds and what would cost the reader
// without bound: arrays and objects nested deeper than kMaxJsonDepth (the
// tree's copy and print recurse once per level) and a single string,
// number or key longer than kMaxJsonToken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qxtools
{

constexpr size_t kMaxJsonDepth = 64;
constexpr size_t kMaxJsonToken = 1024 * 1024;

// One step from the document down to a value: a key of an object or an
// index into an array.
struct JsonStep {
    std::string key;
    size_t index = 0;
    bool is_index = false;
};
using JsonPath = std::vector<JsonStep>;

// "tables[0].fields[2]", keys escaped and shortened, and "..." after the
// first few steps of a deep one; "top level" for the document itself.
std::string json_place(const JsonPath &path);

// The JSON text of v for a message: at most max bytes of it, escaped and
// cut as excerpt does, without printing more of a large value than that.
std::string json_excerpt(const nlohmann::ordered_json &v, size_t max);

// Called with each value once it has been read whole, innermost first, the
// document last. Returning false drops the value from the document, so a
// file far larger than memory allows as a tree can be taken value by value.
using JsonDone = std::function<bool(const JsonPath &, nlohmann::ordered_json &)>;

class JsonInput;
// Reads the input into doc, done (if any) called as it goes. On failure
// returns false with err: the place and fault ("tables[0]: the key \"name\"
// appears twice", "parse error at line 3, column 7: syntax error ... near
// \"...\""). A failed read of a file ends its text: see read_errno.
bool read_json(JsonInput &in, nlohmann::ordered_json &doc, std::string &err, const JsonDone &done = nullptr);

// Where read_json takes its text from: a text in memory, or a file read a
// buffer at a time, so that a file never stands in memory as a whole. Keeps
// the last bytes read for the excerpt of a message.
class JsonInput
{
  public:
    explicit JsonInput(std::string_view text) : data_(text) {}
    // Reads fd from where it stands; the caller keeps it open meanwhile.
    explicit JsonInput(int fd) : fd_(fd) {}
    JsonInput(const JsonInput &) = delete;
    JsonInput &operator=(const JsonInput &) = delete;

    // The errno of a failed read, at which the text ended; 0 when none failed.
    int read_errno() const { return read_errno_; }

    // The characters for the JSON reader, one pass over the input.
    class Iterator
    {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char *;
        using reference = const char &;

        explicit Iterator(JsonInput *in = nullptr) : in_(in) {}
        reference operator*() const { return in_->data_[in_->pos_]; }
        Iterator &operator++()
        {
            in_->advance();
            return *this;
        }
        bool operator==(const Iterator &o) const { return ended() == o.ended(); }
        bool operator!=(const Iterator &o) const { return !(*this == o); }

      private:
        bool ended() const { return !in_ || in_->ended(); }
        JsonInput *in_;
    };

  private:
    friend bool read_json(JsonInput &, nlohmann::ordered_json &, std::string &, const JsonDone &);

    bool ended() { return stopped_ || (pos_ == data_.size() && (fd_ < 0 || !refill())); }
    void advance();
    bool refill();
    // The bytes held of the n before the offset at.
    std::string_view before(uint64_t at, size_t n) const;

    int fd_ = -1;
    std::string buf_; // what data_ views when reading a file
    std::string_view data_;
    size_t pos_ = 0;
    uint64_t data_start_ = 0; // the offset of data_[0] in the input
    int read_errno_ = 0;
    // Ended early by read_json, or because a token grew too long.
    bool stopped_ = false;
    bool token_too_long_ = false;
    // The token being read, to bound its length.
    bool in_string_ = false;
    bool escaped_ = false;
    size_t token_ = 0;
};

// Reads the text into doc; see the read_json of a JsonInput.
inline bool read_json(std::string_view text, nlohmann::ordered_json &doc, std::string &err,
                      const JsonDone &done = nullptr)
{
    JsonInput in(text);
    return read_json(in, doc, err, done);
}

} // namespace qxtools
