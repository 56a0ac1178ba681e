/* SPDX-License-Identifier: MIT */
/*
 * The mark of a name the library exports. The library is built with hidden
 * visibility, so a name is seen from outside only when its declaration
 * carries QX_EXPORT (and the export list names it). Every header that
 * declares exported names includes this one.
 *
 * Valid C99 and C++.
 */
#ifndef QXLIB_QX_EXPORT_H
#define QXLIB_QX_EXPORT_H

#ifndef QX_EXPORT
#define QX_EXPORT __attribute__((visibility("default")))
#endif

#endif
