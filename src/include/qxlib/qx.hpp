// SPDX-License-Identifier: MIT
// libqxlib for C++: a header-only layer over the C API of qxapi.h (C++20).
//
// It adds ownership and types and nothing else: every request below is
// exactly one C request with the C API's checks and result codes, so what
// goes on the wire is what the C calls send, and a handle survives the
// daemon through the library's own reconnect. Errors are values
// (qx::result, carrying the qx_error and its text); nothing here throws.
//
//   qx::client               one handle, closed with qx_destroy when it goes;
//                            with options.reconnect it survives restarts of
//                            the daemon; in loop mode its callables run in
//                            dispatch() on the program's loop
//   qx::reconnecting_client  a handle that survives restarts of the daemon,
//                            and a new one when asked or when the first fails
//   qx::client_options       socket, time limit, daemon's user, reconnect,
//                            dropped notifications, loop mode
//   qx::batch                requests of mixed kinds run pipelined in one
//                            call, each with its typed result
//   qx::result<T>            a value or a qx_error
//   qx::table_lock           a table lock that is released on scope exit
//   qx::ipv4_address, qx::ipv6_address, qx::mac_address
//                            the address records, with their text forms
//   qx::field_info           what the daemon says about a field
//   qx::any_value            a value of a type known only at run time
//   qx::read_table_shape     a table's rows and fields, with their schema
//                            types and ranges, from a daemon's own tables
//
// Every request is blocking (get, set, ...), or started without waiting
// (get_async, set_async, ...: a callable gets the typed result, once), or a
// member of a batch. Any number of threads may call through one client at
// once. Notification callables and those of requests that do not wait run
// on the library's notification threads (up to three at once); the
// connection-lost callable on its background thread, or for a handle that
// reconnects in the background on its reconnect thread, as do the reports
// of each return of the daemon and of dropped notifications. In loop mode
// all of them run inside dispatch().
//
// This header gathers the layer's parts, each of which may be included alone:
//   qxlib/qx/result.hpp            qx::result, qx::failure, qx::zstring
//   qxlib/qx/address.hpp           the address records and their text forms
//   qxlib/qx/value.hpp             the value types, qx::any_value, qx::field_info
//   qxlib/qx/options.hpp           qx::client_options
//   qxlib/qx/reconnect_report.hpp  qx::reconnect_report
//   qxlib/qx/batch.hpp             qx::batch
//   qxlib/qx/client.hpp            the clients and qx::table_lock
//   qxlib/qx/table_shape.hpp       qx::read_table_shape, qx::table_shape
// What users never call lies below them in qxlib/qx/detail/: the registry
// of callables handed to the library, a client's handle and the sessions of
// its locks, the library's reports as the layer's records, the client state
// that opens handles (the first, and reconnect()'s), and requests as C
// records. Reconnecting after a loss is the library's own.
#ifndef QXLIB_QX_HPP
#define QXLIB_QX_HPP

#include "qxlib/qx/detail/require_cxx20.hpp"
#if QXLIB_QX_CXX20

#include "qxlib/qx/address.hpp"
#include "qxlib/qx/batch.hpp"
#include "qxlib/qx/client.hpp"
#include "qxlib/qx/mirror.hpp"
#include "qxlib/qx/options.hpp"
#include "qxlib/qx/reconnect_report.hpp"
#include "qxlib/qx/result.hpp"
#include "qxlib/qx/table_shape.hpp"
#include "qxlib/qx/value.hpp"

#endif // QXLIB_QX_CXX20

#endif
