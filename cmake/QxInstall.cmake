# SPDX-License-Identifier: MIT
# What `cmake --install` puts in place, the pkg-config file and CMake
# package that let other projects use it, and the .deb that CPack builds.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qxlib)

install(TARGETS qxlib EXPORT qxlibTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The private headers carry the exported daemon-side building blocks; they
# include "qxlib/...", so all of them live in one qxlib/ directory.
install(FILES
  ${PROJECT_SOURCE_DIR}/src/include/qxlib/qxapi.h
  ${PROJECT_SOURCE_DIR}/src/include/qxlib/qx_pdu.h
  ${PROJECT_SOURCE_DIR}/src/include/qxlib/sortedset.h
  ${PROJECT_SOURCE_DIR}/src/include/qxlib/qx.hpp
  ${PROJECT_SOURCE_DIR}/src/libsrc/qxapi_internal.h
  ${PROJECT_SOURCE_DIR}/src/libsrc/brumoidefs.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qxlib)

# The programs find the library next to them in any prefix, not only in
# the loader's own directories.
file(RELATIVE_PATH QX_BIN_TO_LIB "/qx/${CMAKE_INSTALL_BINDIR}" "/qx/${CMAKE_INSTALL_LIBDIR}")
foreach(tool qxd qxctl)
  if(TARGET ${tool})
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${QX_BIN_TO_LIB}")
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(EXISTS ${PROJECT_SOURCE_DIR}/examples/schema.json)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/schema.json DESTINATION ${CMAKE_INSTALL_DATADIR}/qxlib)
endif()

# pkg-config: paths relative to the file itself, so that the tree still
# works when installed with `cmake --install --prefix` or under DESTDIR.
function(qx_pc_path var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH QX_PC_UP "/qx/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/qx")
  string(REGEX REPLACE "/$" "" QX_PC_UP "${QX_PC_UP}")
  set(QX_PC_PREFIX "\${pcfiledir}/${QX_PC_UP}")
endif()
qx_pc_path(QX_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
qx_pc_path(QX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/qxlib.pc.in ${PROJECT_BINARY_DIR}/qxlib.pc @ONLY)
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
    get_filename_component(QX_TOOLCHAIN_ABS "${CMAKE_TOOLCHAIN_FILE}" ABSOLUTE BASE_DIR "${PROJECT_BINARY_DIR}")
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
  set(CPACK_PACKAGE_NAME qxlib)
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
