# Installation: the static libraries with their public headers, the programs,
# a CMake package (find_package(parley) gives parley::des and parley::krb)
# and pkg-config files (parley-des, parley-krb).
include(CMakePackageConfigHelpers)

# Installed library files carry the project's name: a bare libdes.a or
# libkrb.a would clash with other packages in a shared library directory.
set_target_properties(des PROPERTIES OUTPUT_NAME parley_des EXPORT_NAME des)
set_target_properties(krb PROPERTIES OUTPUT_NAME parley_krb EXPORT_NAME krb)
set_target_properties(platform PROPERTIES OUTPUT_NAME parley_platform
                                          EXPORT_NAME platform
                                          PUBLIC_HEADER include/platform.h)

# The libraries are C++ inside a C interface: a C program that links them
# needs the C++ run-time library. A sanitized build's libraries need the
# sanitizer run-time as well.
set(PARLEY_PC_LIBS_EXTRA "-lstdc++ -lm")
if(PARLEY_SANITIZE)
  foreach(lib des krb platform)
    target_link_options(${lib} INTERFACE
      $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
  endforeach()
  string(APPEND PARLEY_PC_LIBS_EXTRA " -fsanitize=address,undefined")
endif()

# The warning flags are for building this project only: keep the libraries'
# link to them out of the installed interface.
foreach(lib des krb platform)
  get_target_property(_parley_iface ${lib} INTERFACE_LINK_LIBRARIES)
  if(_parley_iface)
    string(REPLACE "$<LINK_ONLY:parley_warnings>"
                   "$<BUILD_INTERFACE:parley_warnings>"
                   _parley_iface "${_parley_iface}")
    set_target_properties(${lib} PROPERTIES
                          INTERFACE_LINK_LIBRARIES "${_parley_iface}")
  endif()
endforeach()

set(PARLEY_INCLUDE_SUBDIR ${CMAKE_INSTALL_INCLUDEDIR}/parley)
install(TARGETS des krb platform
  EXPORT parleyTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${PARLEY_INCLUDE_SUBDIR})

set(PARLEY_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/parley)
install(EXPORT parleyTargets NAMESPACE parley:: DESTINATION ${PARLEY_CMAKE_DIR})
configure_package_config_file(cmake/parleyConfig.cmake.in
  ${CMAKE_BINARY_DIR}/generated/parleyConfig.cmake
  INSTALL_DESTINATION ${PARLEY_CMAKE_DIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(
  ${CMAKE_BINARY_DIR}/generated/parleyConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/generated/parleyConfig.cmake
              ${CMAKE_BINARY_DIR}/generated/parleyConfigVersion.cmake
        DESTINATION ${PARLEY_CMAKE_DIR})

# The .pc files find the prefix from their own place, so an installed tree
# can be moved (or installed with cmake --install --prefix).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(PARLEY_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _parley_up "/r/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/r")
  string(REGEX REPLACE "/$" "" _parley_up "${_parley_up}")
  set(PARLEY_PC_PREFIX "\${pcfiledir}/${_parley_up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(PARLEY_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(PARLEY_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
foreach(pc parley-des parley-krb)
  configure_file(cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/generated/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/generated/${pc}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

install(TARGETS parley_c parley_s RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(tool parley_admin parley_login parley_tickets)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
# The KDC is a daemon.
if(TARGET parley_kdc)
  install(TARGETS parley_kdc RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()
