# Install rules: the shared library with its soname links, the header, a
# pkg-config file and a CMake package under the prefix. Components: "runtime"
# (the library itself), "dev" (everything one compiles and links against) and
# "tools" (the command-line tool), which the Debian packages split along.
include(CMakePackageConfigHelpers)

set(QUORVIN_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/Quorvin"
  CACHE STRING "Where the CMake package files go, relative to the prefix")

install(TARGETS quorvin EXPORT QuorvinTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    COMPONENT runtime
    NAMELINK_COMPONENT dev
  PUBLIC_HEADER DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
    COMPONENT dev)

install(EXPORT QuorvinTargets
  NAMESPACE Quorvin::
  FILE QuorvinTargets.cmake
  DESTINATION "${QUORVIN_INSTALL_CMAKEDIR}"
  COMPONENT dev)

configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/QuorvinConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/QuorvinConfig.cmake"
  INSTALL_DESTINATION "${QUORVIN_INSTALL_CMAKEDIR}")
# A later 1.x keeps the ABI of QUORVIN_1; a 2.x would not.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/QuorvinConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
install(FILES
    "${PROJECT_BINARY_DIR}/QuorvinConfig.cmake"
    "${PROJECT_BINARY_DIR}/QuorvinConfigVersion.cmake"
  DESTINATION "${QUORVIN_INSTALL_CMAKEDIR}"
  COMPONENT dev)

# The pkg-config file names absolute directories, so it is written at install
# time from the prefix actually used (`cmake --install --prefix` may differ from
# the configured one).
install(CODE "
  set(QUORVIN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(QUORVIN_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(QUORVIN_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(QUORVIN_PC_VERSION \"${PROJECT_VERSION}\")
  foreach(dir LIBDIR INCLUDEDIR)
    if(NOT IS_ABSOLUTE \"\${QUORVIN_PC_\${dir}}\")
      set(QUORVIN_PC_\${dir} \"\\\${prefix}/\${QUORVIN_PC_\${dir}}\")
    endif()
  endforeach()
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/quorvin.pc.in\"
                 \"${PROJECT_BINARY_DIR}/install/quorvin.pc\" @ONLY)
" COMPONENT dev)
install(FILES "${PROJECT_BINARY_DIR}/install/quorvin.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
  COMPONENT dev)

# The tool installs itself (tools/); its manual page goes with it.
if(QUORVIN_BUILD_TOOLS)
  install(FILES "${PROJECT_SOURCE_DIR}/docs/quorvin.1"
    DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
    COMPONENT tools)
endif()
