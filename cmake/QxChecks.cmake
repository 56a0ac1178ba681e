# SPDX-License-Identifier: MIT
# Checks of the tree and of what the build ships, run as CTest tests beside
# the test suites.

# Formatting and licence lines do not depend on the build: checked once, in
# the native unsanitized build, and only in a git checkout (they check the
# tracked files).
if(QX_SANITIZE STREQUAL "" AND NOT CMAKE_CROSSCOMPILING AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  add_test(NAME check_format COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-format)
  add_test(NAME check_licence COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-licence)
endif()
