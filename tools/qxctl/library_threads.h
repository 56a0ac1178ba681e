/* SPDX-License-Identifier: MIT */
// qx_destroy only asks the handle's detached threads to stop. Sanitizers
// mind threads still running at exit: LeakSanitizer's scan fails while they
// exit under it, and ThreadSanitizer waits a second for them. So a sanitizer
// build of qxctl (QXCTL_SANITIZER_BUILD, set by CMake with QX_SANITIZE) waits
// for them before it exits; any other build exits at once.
#pragma once

namespace qxctl
{

#ifdef QXCTL_SANITIZER_BUILD
// Returns once no thread named qx-engine or qx-notify is left, or after
// two seconds.
void let_library_threads_end();
#else
inline void let_library_threads_end() {}
#endif

} // namespace qxctl
