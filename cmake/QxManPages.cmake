# SPDX-License-Identifier: MIT
# The manual pages, built from their scdoc sources in docs/man with every
# build, installed by QxInstall.cmake and checked by scripts/check-manpages.
# Sets QX_MAN_PAGES to the pages built (empty without scdoc).

set(QX_MAN_PAGES)
find_program(QX_SCDOC scdoc)
if(NOT QX_SCDOC)
  message(WARNING "scdoc not found: the manual pages are neither built nor installed "
                  "(scripts/install-deps installs it)")
  return()
endif()

set(qx_man_sources libqxlib.3)
if(QX_BUILD_TOOLS)
  list(APPEND qx_man_sources qxd.8 qxctl.1)
endif()
foreach(page ${qx_man_sources})
  set(src ${PROJECT_SOURCE_DIR}/docs/man/${page}.scd)
  set(out ${PROJECT_BINARY_DIR}/man/${page})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "\"$1\" < \"$2\" > \"$3\"" sh ${QX_SCDOC} ${src} ${out}
    DEPENDS ${src}
    COMMENT "Building the manual page ${page}"
    VERBATIM)
  list(APPEND QX_MAN_PAGES ${out})
endforeach()
add_custom_target(qx_man_pages ALL DEPENDS ${QX_MAN_PAGES})
