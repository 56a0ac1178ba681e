/* SPDX-License-Identifier: MIT */
// What qxd and qxctl print for --version.
#pragma once

#include <string>

namespace qxtools
{

// "PROGRAM VERSION\n" with the version the programs were built as; when
// the library loaded at run time reports another version, it follows:
// "qxd 1.0.0 (libqxlib 1.1.0)\n".
std::string version_text(const char *program);
// The same for given versions.
std::string version_text(const char *program, const char *built, const char *loaded);

} // namespace qxtools
