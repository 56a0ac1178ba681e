# SPDX-License-Identifier: MIT
# Checks of the tree and of what the build ships, run as CTest tests beside
# the test suites.

# Formatting and licence lines do not depend on the build: checked once, in
# the native unsanitized build, and only in a git checkout (they check the
# tracked files).
if(QX_SANITIZE STREQUAL "" AND NOT CMAKE_CROSSCOMPILING AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  add_test(NAME check_format COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-format)
  add_test(NAME check_licence COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-licence)
  # debian/changelog and debian/copyright against the CMake version,
  # CHANGELOG.md and LICENSE.
  add_test(NAME check_debian_files COMMAND ${PROJECT_SOURCE_DIR}/scripts/debian-files --check)
endif()

# The .deb as a Debian system would get it (not of a sanitizer build, whose
# programs need the sanitizer runtimes).
if(QX_SANITIZE STREQUAL "" AND TARGET qxd AND TARGET qxctl AND CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
  add_test(NAME check_package COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-package ${PROJECT_BINARY_DIR})
endif()

# The library's ABI against its baseline in abi/. Needs debug info; a
# sanitizer's or the fuzzers' instrumented library is not the one shipped.
if(QX_SANITIZE STREQUAL "" AND NOT QX_FUZZ AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
  add_test(NAME check_abi COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-abi ${PROJECT_BINARY_DIR})
endif()

# The manual pages render without warnings and describe every option that
# qxd --help and qxctl --help list, as docs/tools.md does; the programs run
# under the emulator in a cross build.
if(QX_MAN_PAGES AND TARGET qxd AND TARGET qxctl)
  add_test(NAME check_manpages
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-manpages ${PROJECT_BINARY_DIR} ${CMAKE_CROSSCOMPILING_EMULATOR})
endif()

# Every exported name has its manual page.
if(QX_MAN_PAGES AND NOT CMAKE_CROSSCOMPILING AND QX_SANITIZE STREQUAL "")
  add_test(NAME check_manual COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-manual ${PROJECT_BINARY_DIR})
endif()

# The systemd unit verifies and is rated at most 2.0 by systemd-analyze
# security (where systemd-analyze is installed; skipped otherwise), and the
# init script example is valid sh. The system calls qxd makes are checked
# against the unit's filter in a native build without a sanitizer, whose
# qxd is the one a system runs.
if(TARGET qxd)
  set(QX_SERVICE_TRACE "")
  if(QX_SANITIZE STREQUAL "" AND NOT CMAKE_CROSSCOMPILING)
    set(QX_SERVICE_TRACE --trace)
  endif()
  add_test(NAME check_service
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-service ${PROJECT_BINARY_DIR} ${QX_SERVICE_TRACE})
  set_tests_properties(check_service PROPERTIES SKIP_RETURN_CODE 77)
endif()

# The init script example run as root with a user of its own against the
# native qxd: start, reload and stop, and no signal to a process that a
# stale or planted pid file names (skipped without root).
if(TARGET qxd AND TARGET qxctl AND QX_SANITIZE STREQUAL "" AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME check_init COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-init ${PROJECT_BINARY_DIR})
  set_tests_properties(check_init PROPERTIES SKIP_RETURN_CODE 77)
endif()
