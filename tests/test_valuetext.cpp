// SPDX-License-Identifier: MIT
// The copy of outside text that qxd logs and qxctl prints: nothing in it
// can break a line or reach a terminal as a control, and well-formed
// UTF-8 text stays readable.

#include <string>

#include <gtest/gtest.h>

#include "valuetext.h"

namespace
{

TEST(ValueText, PrintableEscapesControlsAndWhatIsNotUtf8)
{
    const struct {
        const char *what;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain ASCII", "a b~", "a b~"},
        {"C0 controls and DEL", "a\tb\nc\x1b[1m\x7f", "a\\x09b\\x0ac\\x1b[1m\\x7f"},
        {"a NUL inside", std::string("a\0b", 3), "a\\x00b"},
        {"two-, three- and four-byte characters",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac \xf0\x9f\x98\x80",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"U+00A0, the first character after the C1 controls", "\xc2\xa0", "\xc2\xa0"},
        {"C1 controls: NEL and CSI as characters", "x\xc2\x85y\xc2\x9b", "x\\xc2\\x85y\\xc2\\x9b"},
        {"a lone CSI byte",
         "\x9b"
         "2J",
         "\\x9b2J"},
        {"Latin-1 text", "caf\xe9", "caf\\xe9"},
        {"an over-long slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"an over-long three-byte form", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"a sequence cut short by the end", "ok\xe2\x82", "ok\\xe2\\x82"},
        {"a sequence cut short by ASCII", "\xe2\x82z", "\\xe2\\x82z"},
        {"a continuation byte alone", "\x80", "\\x80"},
        {"bytes that start no sequence", "\xf8\xff", "\\xf8\\xff"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qxtools::printable(c.in), c.out) << c.what;
}

} // namespace
