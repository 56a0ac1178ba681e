// SPDX-License-Identifier: MIT
// The library's version. The build passes the project's version
// (CMakeLists.txt, where it is set once) as QX_PROJECT_VERSION and its
// parts; the macros of qxapi.h must agree with it, so that the headers a
// program was compiled against and the library it runs with cannot tell
// different stories about the same build.

#include "qxlib/qxapi.h"

static_assert(QX_VERSION_MAJOR == QX_PROJECT_VERSION_MAJOR && QX_VERSION_MINOR == QX_PROJECT_VERSION_MINOR &&
                  QX_VERSION_PATCH == QX_PROJECT_VERSION_PATCH,
              "QX_VERSION_* in qxapi.h differ from the project version in CMakeLists.txt");

const char *qx_version(void)
{
    return QX_PROJECT_VERSION;
}
