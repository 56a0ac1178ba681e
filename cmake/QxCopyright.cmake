# SPDX-License-Identifier: MIT
# The licence in Debian's machine-readable copyright format, made from
# LICENSE so that the two cannot disagree. Included by QxInstall.cmake for
# every install, and run as a script by scripts/debian-files for
# debian/copyright:
#   cmake -DQX_SOURCE_DIR=DIR -DQX_COPYRIGHT_OUT=FILE -P cmake/QxCopyright.cmake
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.20)
endif()

function(qx_write_copyright source_dir out)
  file(READ ${source_dir}/LICENSE license)
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" copyright_line "${license}")
  set(holder "${CMAKE_MATCH_1}")
  string(FIND "${license}" "Permission is hereby granted" permission_at)
  if(NOT copyright_line OR permission_at LESS 0)
    message(FATAL_ERROR "LICENSE: no \"Copyright (c) ...\" line or no MIT permission text")
  endif()
  string(SUBSTRING "${license}" ${permission_at} -1 text)
  string(STRIP "${text}" text)
  # Continuation lines start with a blank; an empty line is written " .".
  string(REPLACE "\n\n" "\n.\n" text "${text}")
  string(REPLACE "\n" "\n " text "${text}")
  # file(CONFIGURE) rewrites it only when it changed, so that a configure
  # run rebuilds nothing.
  file(CONFIGURE OUTPUT ${out} @ONLY CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: libqxlib

Files: *
Copyright: @holder@
License: MIT

License: MIT
 @text@
")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT QX_SOURCE_DIR OR NOT QX_COPYRIGHT_OUT)
    message(FATAL_ERROR "usage: cmake -DQX_SOURCE_DIR=DIR -DQX_COPYRIGHT_OUT=FILE -P QxCopyright.cmake")
  endif()
  qx_write_copyright(${QX_SOURCE_DIR} ${QX_COPYRIGHT_OUT})
endif()
