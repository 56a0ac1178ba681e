// SPDX-License-Identifier: MIT
#include "version.h"

#include <cstring>

#include "qxlib/qxapi.h"

namespace qxtools
{

// Builds the --version line: this form hands the tools' built-in version and the library's
// run-time one to the other, which compares them as exact strings.
std::string version_text(const char *program)
{
    return version_text(program, QX_TOOLS_VERSION, qx_version());
}

std::string version_text(const char *program, const char *built, const char *loaded)
{
    std::string text = std::string(program) + " " + built;
    if (std::strcmp(built, loaded) != 0)
        text += std::string(" (libqxlib ") + loaded + ")";
    return text + "\n";
}

} // namespace qxtools
