// SPDX-License-Identifier: MIT
// The strict JSON reader of qxd's files: a file read in pieces reads as the
// same text in memory does, faults and their excerpts included, wherever a
// piece ends; the limits of depth and token length hold with the place
// named; a failed read is told apart from bad text.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "jsonread.h"
#include "testutil.h"
#include "valuetext.h"

namespace
{

using nlohmann::ordered_json;
using qxtest::TempDir;

struct Read {
    bool ok;
    std::string doc; // the document's text, or the fault
};

Read from_text(const std::string &text)
{
    ordered_json doc;
    std::string err;
    bool ok = qxtools::read_json(text, doc, err);
    return {ok, ok ? doc.dump() : err};
}

Read from_file(const TempDir &dir, const std::string &text)
{
    qxtest::write_file(dir.file("f.json"), text);
    int fd = open(dir.file("f.json").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    qxtools::JsonInput in(fd);
    ordered_json doc;
    std::string err;
    bool ok = qxtools::read_json(in, doc, err);
    EXPECT_EQ(in.read_errno(), 0);
    close(fd);
    return {ok, ok ? doc.dump() : err};
}

// The reader's pieces are 64 KiB: each case puts what matters just before,
// across or just after the end of the first piece.
constexpr size_t kPiece = 64 * 1024;

std::string padded(size_t at, const std::string &tail)
{
    // `at` bytes of an array of zeros, the tail then starting at offset at.
    std::string s = "[";
    while (s.size() + 2 < at)
        s += "0,";
    s.resize(at - 1, ' ');
    return s + "0" + tail;
}

TEST(JsonRead, AFileReadsAsTheSameTextInMemory)
{
    TempDir dir;
    const std::string long_text(kPiece, 'x');
    const struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"small and valid", R"({"a": [1, 2.5, "x"], "b": {"c": null}})"},
        {"a syntax error just after the first piece", padded(kPiece + 3, ", }]")},
        {"a syntax error at the first byte of the second piece", padded(kPiece, "}")},
        {"a syntax error just before the end of the first piece", padded(kPiece - 2, "}")},
        {"a control byte after a long string across the pieces", R"(["ab\"c)" + long_text + "\x01\"]"},
        {"an escape split by the end of the piece", padded(kPiece - 5, R"(, "q\"\\\u00e9"])")},
        {"a key twice after the first piece", R"({"a": ")" + long_text + R"(", "b": 1, "a": 2})"},
        {"cut short in the second piece", padded(kPiece + 10, ", [1, ")},
        {"valid across many pieces", padded(5 * kPiece + 17, "]")},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        Read text = from_text(k.text), file = from_file(dir, k.text);
        EXPECT_EQ(file.ok, text.ok);
        EXPECT_EQ(file.doc, text.doc);
        if (!text.ok) {
            EXPECT_LT(text.doc.size(), 300u) << text.doc;
        }
    }
}

TEST(JsonRead, DepthAndTokenLengthAreBoundedWithThePlaceNamed)
{
    auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    const std::string token(qxtools::kMaxJsonToken, '7');
    const struct {
        const char *what;
        std::string text;
        const char *fault; // null: read
    } cases[] = {
        {"64 levels", nested(qxtools::kMaxJsonDepth), nullptr},
        {"65 levels", nested(qxtools::kMaxJsonDepth + 1),
         "[0][0][0][0][0][0][0][0]...: arrays and objects nested more than 64 deep"},
        {"objects 65 deep under a key", R"({"k": )" + nested(qxtools::kMaxJsonDepth) + "}",
         "k[0][0][0][0][0][0][0]...: arrays and objects nested"},
        {"a million levels", nested(1000000), "nested more than 64 deep"},
        {"a string at the limit", "[\"" + token + "\"]", nullptr},
        {"a number one digit longer", "[1, " + token + "7]",
         "[1]: a string, number or key longer than 1048576 bytes"},
        {"a string one byte longer", R"({"a": {"b": ")" + token + "77\"}}",
         "a.b: a string, number or key longer than 1048576 bytes"},
        {"a string of escapes", R"({"a": ")" + std::string(qxtools::kMaxJsonToken + 2, '\\') + "\"}",
         "a: a string, number or key longer"},
        {"a key", R"({"a": 1, ")" + token + "x\": 2}", "top level: a string, number or key longer"},
    };
    TempDir dir;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        for (const Read &r : {from_text(k.text), from_file(dir, k.text)}) {
            EXPECT_EQ(r.ok, k.fault == nullptr) << r.doc.substr(0, 200);
            if (k.fault) {
                EXPECT_NE(r.doc.find(k.fault), std::string::npos) << r.doc;
            }
        }
    }
}

TEST(JsonRead, AFailedReadIsToldApartFromBadText)
{
    TempDir dir;
    // A directory opens for reading, but every read of it fails.
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    qxtools::JsonInput in(fd);
    ordered_json doc;
    std::string err;
    EXPECT_FALSE(qxtools::read_json(in, doc, err));
    EXPECT_EQ(in.read_errno(), EISDIR);
    close(fd);
}

// The excerpt of a value in a message is the start of its JSON text,
// however wide or deep the value.
TEST(JsonRead, AnExcerptOfAValueIsTheStartOfItsText)
{
    ordered_json wide = ordered_json::array();
    for (int i = 0; i < 100000; ++i)
        wide.push_back({{"k", i}});
    ordered_json deep = 1;
    for (size_t i = 0; i < 2 * qxtools::kMaxJsonDepth; ++i)
        deep = ordered_json::array({deep});
    for (const ordered_json &v : {ordered_json::parse(R"({"a":[1,"x\u0001"],"b":{}})"), wide, deep})
        EXPECT_EQ(qxtools::json_excerpt(v, 40), qxtools::excerpt(v.dump(), 40));
}

} // namespace
