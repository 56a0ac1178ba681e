/* SPDX-License-Identifier: MIT */
// What qxd tells the system it runs in: its readiness to a service manager
// that asked for it (NOTIFY_SOCKET, as systemd's Type=notify sets), and the
// descriptor limit it needs for its connections.
#pragma once

#include <sys/resource.h>

namespace qxd
{

// Sends state ("READY=1", "STOPPING=1") as one datagram to $NOTIFY_SOCKET,
// a path or, after '@', an abstract name; does nothing without it.
void notify_service_manager(const char *state);

// Raises the soft limit of open descriptors to the hard one; returns the
// limit in force.
rlim_t raise_descriptor_limit();

} // namespace qxd
