/* SPDX-License-Identifier: MIT */
/*
 * The marks of a name the library exports and of one it shares only between
 * its own sources. The library is built with hidden visibility, so a name is
 * seen from outside only when its declaration carries QX_EXPORT (and the
 * export list names it); QX_HIDDEN says at the declaration that a name is
 * not, in the headers that are not installed. Every header that declares
 * exported or shared names includes this one.
 *
 * Valid C99 and C++.
 */
#ifndef QXLIB_QX_EXPORT_H
#define QXLIB_QX_EXPORT_H

#ifndef QX_EXPORT
#define QX_EXPORT __attribute__((visibility("default")))
#endif

#ifndef QX_HIDDEN
#define QX_HIDDEN __attribute__((visibility("hidden")))
#endif

#endif
