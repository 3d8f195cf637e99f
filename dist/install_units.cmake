# Run by `cmake --install`: writes the units and the logrotate snippet with
# the paths of this installation. The prefix is known only now
# (cmake --install --prefix /usr), so the files are configured here rather
# than when the build was configured.
#
# Given by the install rule: PARLEY_DIST_SOURCE, PARLEY_DIST_WORK,
# PARLEY_DAEMONS, PARLEY_SBINDIR, PARLEY_SYSCONFDIR, PARLEY_SYSTEMD_UNIT_DIR
# (directories as configured, relative to the prefix unless absolute).

# A directory below the prefix, as GNUInstallDirs makes it absolute.
function(parley_full_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# The configuration directory leaves the prefix for /usr and for /opt/...,
# as GNUInstallDirs does it.
function(parley_full_sysconfdir out dir)
  string(REGEX REPLACE "/+$" "" prefix "${CMAKE_INSTALL_PREFIX}")
  if(IS_ABSOLUTE "${dir}")
    set(full "${dir}")
  elseif(dir STREQUAL "etc" AND (prefix STREQUAL "" OR prefix STREQUAL "/usr"))
    set(full "/etc")
  elseif(dir STREQUAL "etc" AND prefix MATCHES "^/opt/")
    set(full "/etc${prefix}")
  else()
    set(full "${prefix}/${dir}")
  endif()
  set(${out} "${full}" PARENT_SCOPE)
endfunction()

parley_full_dir(CMAKE_INSTALL_FULL_SBINDIR "${PARLEY_SBINDIR}")
parley_full_sysconfdir(CMAKE_INSTALL_FULL_SYSCONFDIR "${PARLEY_SYSCONFDIR}")
parley_full_dir(unit_dir "${PARLEY_SYSTEMD_UNIT_DIR}")

set(units "")
foreach(daemon IN LISTS PARLEY_DAEMONS)
  configure_file("${PARLEY_DIST_SOURCE}/${daemon}.service.in"
                 "${PARLEY_DIST_WORK}/${daemon}.service" @ONLY)
  list(APPEND units "${PARLEY_DIST_WORK}/${daemon}.service")
endforeach()
if(units)
  file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES ${units})
endif()

configure_file("${PARLEY_DIST_SOURCE}/parley.logrotate"
               "${PARLEY_DIST_WORK}/logrotate/parley" COPYONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d"
     TYPE FILE FILES "${PARLEY_DIST_WORK}/logrotate/parley")
