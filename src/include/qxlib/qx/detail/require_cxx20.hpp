// SPDX-License-Identifier: MIT
// Every header of the C++ layer includes this first and reads on only under
// QXLIB_QX_CXX20, so that an older language mode stops at one plain message
// rather than at the first concept it cannot read.
#ifndef QXLIB_QX_DETAIL_REQUIRE_CXX20_HPP
#define QXLIB_QX_DETAIL_REQUIRE_CXX20_HPP

#if defined(__cplusplus) && __cplusplus >= 202002L
#define QXLIB_QX_CXX20 1
#else
#define QXLIB_QX_CXX20 0
#error "the qxlib C++ layer (qxlib/qx.hpp) needs C++20: compile with -std=c++20 or later"
#endif

#endif
