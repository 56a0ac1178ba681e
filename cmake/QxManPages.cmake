# SPDX-License-Identifier: MIT
# The manual pages, built from their scdoc sources in docs/man with every
# build, installed by QxInstall.cmake and checked by scripts/check-manpages
# and scripts/check-manual. Sets QX_MAN_PAGES to the pages built (empty
# without scdoc) and QX_MAN_LINKS to the pages that only send the reader to
# another: every name but the first in the NAME section of a page of
# section 3 (the calls of one family share their page).

set(QX_MAN_PAGES)
set(QX_MAN_LINKS)
find_program(QX_SCDOC scdoc)
if(NOT QX_SCDOC)
  message(WARNING "scdoc not found: the manual pages are neither built nor installed "
                  "(scripts/install-deps installs it)")
  return()
endif()

# The names of a page: the first non-empty line after "# NAME", up to " - ".
function(qx_man_names src out)
  file(STRINGS ${src} lines)
  set(in_name OFF)
  foreach(line IN LISTS lines)
    if(line STREQUAL "# NAME")
      set(in_name ON)
    elseif(in_name AND NOT line STREQUAL "")
      string(FIND "${line}" " - " dash)
      if(dash LESS 0)
        message(FATAL_ERROR "${src}: the NAME line has no \" - \"")
      endif()
      string(SUBSTRING "${line}" 0 ${dash} names)
      string(REPLACE ", " ";" names "${names}")
      set(${out} ${names} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${src}: no NAME section")
endfunction()

file(GLOB qx_man_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.scd)
foreach(src ${qx_man_sources})
  get_filename_component(page ${src} NAME)
  string(REGEX REPLACE "\\.scd$" "" page ${page})
  # The pages of the programs and of their files come with the programs.
  if(NOT QX_BUILD_TOOLS AND page MATCHES "^qx(d|ctl)[.-]")
    continue()
  endif()
  set(out ${PROJECT_BINARY_DIR}/man/${page})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    # Written beside and renamed, so a failed run leaves no page that a
    # later build would take as up to date.
    COMMAND sh -c "\"$1\" < \"$2\" > \"$3.tmp\" && mv \"$3.tmp\" \"$3\"" sh ${QX_SCDOC} ${src} ${out}
    DEPENDS ${src}
    COMMENT "Building the manual page ${page}"
    VERBATIM)
  list(APPEND QX_MAN_PAGES ${out})
  if(page MATCHES "\\.3$")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
    qx_man_names(${src} names)
    list(POP_FRONT names first)
    foreach(name ${names})
      set(link ${PROJECT_BINARY_DIR}/man-links/${name}.3)
      file(CONFIGURE OUTPUT ${link} CONTENT ".so man3/${page}\n")
      list(APPEND QX_MAN_LINKS ${link})
    endforeach()
  endif()
endforeach()
add_custom_target(qx_man_pages ALL DEPENDS ${QX_MAN_PAGES})
