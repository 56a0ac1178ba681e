# SPDX-License-Identifier: MIT
# What `cmake --install` puts in place, the pkg-config file and CMake
# package that let other projects use it, and the .deb that CPack builds.

# Libraries go to Debian's multiarch directory (lib/x86_64-linux-gnu,
# lib/arm-linux-gnueabihf) whatever the prefix: GNUInstallDirs picks it only
# for a native build with the prefix /usr, but the .deb is packed from the
# same rules as an install under any prefix. -DCMAKE_INSTALL_LIBDIR=DIR on
# the first configure stays as given.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(qx_multiarch_libdir lib/${CMAKE_LIBRARY_ARCHITECTURE})
  if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
    set(CMAKE_INSTALL_LIBDIR ${qx_multiarch_libdir} CACHE PATH "Object code libraries (LIBDIR)")
  elseif(NOT QX_MULTIARCH_LIBDIR_APPLIED AND DEFINED _GNUInstallDirs_LAST_CMAKE_INSTALL_PREFIX
         AND "$CACHE{CMAKE_INSTALL_LIBDIR}" STREQUAL "lib")
    # A build folder configured before this rule holds GNUInstallDirs' default.
    set_property(CACHE CMAKE_INSTALL_LIBDIR PROPERTY VALUE ${qx_multiarch_libdir})
  endif()
  set(QX_MULTIARCH_LIBDIR_APPLIED ON CACHE INTERNAL "")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qxlib)

install(TARGETS qxlib EXPORT qxlibTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The archive holds the same objects (hidden visibility has no effect in a
# static link); the CMake package names it qxlib::qxlib_static.
if(QX_INSTALL_STATIC)
  set_target_properties(qxlib_static PROPERTIES OUTPUT_NAME qxlib)
  install(TARGETS qxlib_static EXPORT qxlibTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()

# The private headers carry the exported daemon-side building blocks; they
# include "qxlib/...", so all of them live in one qxlib/ directory.
install(FILES
  ${PROJECT_SOURCE_DIR}/src/include/qxlib/qxapi.h
  ${PROJECT_SOURCE_DIR}/src/include/qxlib/qxmirror.h
  ${PROJECT_SOURCE_DIR}/src/include/qxlib/qx_export.h
  ${PROJECT_SOURCE_DIR}/src/include/qxlib/qx_pdu.h
  ${PROJECT_SOURCE_DIR}/src/include/qxlib/sortedset.h
  ${PROJECT_SOURCE_DIR}/src/include/qxlib/qx.hpp
  ${PROJECT_SOURCE_DIR}/src/libsrc/qxapi_internal.h
  ${PROJECT_SOURCE_DIR}/src/libsrc/brumoidefs.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qxlib)
# The C++ layer's parts, which qx.hpp includes.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/include/qxlib/qx
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qxlib
  FILES_MATCHING PATTERN "*.hpp")

# The programs find the library next to them in any prefix, not only in
# the loader's own directories.
file(RELATIVE_PATH QX_BIN_TO_LIB "/qx/${CMAKE_INSTALL_BINDIR}" "/qx/${CMAKE_INSTALL_LIBDIR}")
foreach(tool qxd qxctl)
  if(TARGET ${tool})
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${QX_BIN_TO_LIB}")
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
# Each page in the directory of its section: man1, man3, man5, man8.
foreach(page ${QX_MAN_PAGES} ${QX_MAN_LINKS})
  string(REGEX MATCH "[0-9]$" section ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# The licence, in Debian's machine-readable copyright format: where a .deb
# must carry it, and in every other install too.
include(${CMAKE_CURRENT_LIST_DIR}/QxCopyright.cmake)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
qx_write_copyright(${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/copyright)
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libqxlib)

# pkg-config: absolute paths under the prefix of the install, known only
# when it runs (`cmake --install --prefix DIR`, CPack's /usr), so the file is
# written then. A relative directory is taken under ${prefix}.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(QX_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(QX_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
install(CODE "
  set(QX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(QX_PC_LIBDIR [=[${QX_PC_LIBDIR}]=])
  set(QX_PC_INCLUDEDIR [=[${QX_PC_INCLUDEDIR}]=])
  set(PROJECT_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/qxlib.pc.in\" \"${PROJECT_BINARY_DIR}/qxlib.pc\" @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/qxlib.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# CMake package: find_package(qxlib) and the target qxlib::qxlib. The
# version file also refuses a package built for another pointer size.
install(EXPORT qxlibTargets NAMESPACE qxlib:: DESTINATION ${QX_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qxlibConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qxlibConfig.cmake
  INSTALL_DESTINATION ${QX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qxlibConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qxlibConfig.cmake ${PROJECT_BINARY_DIR}/qxlibConfigVersion.cmake
  DESTINATION ${QX_CMAKE_DIR})

# The consumer check installs this build into a temporary prefix and builds
# the examples against it as an outside project would. A sanitizer build's
# library would need the sanitizer runtime in every consumer, so it is left out.
if(QX_BUILD_TESTS AND QX_SANITIZE STREQUAL "" AND TARGET qxd)
  set(QX_CONSUMER_ARGS)
  if(CMAKE_TOOLCHAIN_FILE)
    # A relative path is taken as CMake takes it: in the build tree, else in the source tree.
    get_filename_component(QX_TOOLCHAIN_ABS "${CMAKE_TOOLCHAIN_FILE}" ABSOLUTE BASE_DIR "${PROJECT_BINARY_DIR}")
    if(NOT EXISTS "${QX_TOOLCHAIN_ABS}")
      get_filename_component(QX_TOOLCHAIN_ABS "${CMAKE_TOOLCHAIN_FILE}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
    endif()
    list(APPEND QX_CONSUMER_ARGS --toolchain "${QX_TOOLCHAIN_ABS}")
  endif()
  add_test(NAME consumer_build
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-consumer ${QX_CONSUMER_ARGS}
            ${PROJECT_BINARY_DIR} ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(consumer_build PROPERTIES TIMEOUT 600)
endif()

# `cmake --build BUILD --target package` (or cpack in BUILD): one .deb with
# the library, the headers, both packages files, qxd and qxctl.
if(CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
  set(CPACK_GENERATOR DEB)
  # Named as its documentation directory, share/doc/libqxlib.
  set(CPACK_PACKAGE_NAME libqxlib)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
  set(CPACK_PACKAGE_CONTACT "qxlib maintainers")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  # The architecture of the build's target, not of the machine running CPack.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^mips(el)?$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  # dpkg-shlibdeps cannot look into a cross build's binaries, so the
  # dependencies are stated: the library needs only libc; qxd and qxctl
  # the C++ runtime.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6, libgcc-s1")
  include(CPack)
endif()

# The service files of qxd: a systemd unit, the sysusers.d entry for its
# user, and an init script example for systems without systemd. The unit's
# ExecStart names qxd where this install puts it, so it is written at
# install time, when the prefix is known (CPack's /usr for the .deb).
# scripts/check-service checks them.
if(TARGET qxd)
  install(CODE "
    set(QX_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/dist/qxd.service.in\" \"${PROJECT_BINARY_DIR}/dist/qxd.service\" @ONLY)")
  install(FILES ${PROJECT_BINARY_DIR}/dist/qxd.service DESTINATION lib/systemd/system)
  install(FILES ${PROJECT_SOURCE_DIR}/dist/qxd.sysusers DESTINATION lib/sysusers.d RENAME qxd.conf)
  # With qxd's documentation, as its package has them.
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/dist/qxd.init DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/qxd/examples)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/schema.json DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/qxd/examples)
endif()
