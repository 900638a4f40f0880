# Runs at install time, so that the units name the binary under the prefix
# actually installed to (CPack installs with /usr whatever the build's prefix).
# Expects CORVATH_SOURCE_DIR, CORVATH_BINARY_DIR and CORVATH_BINDIR.
# file(INSTALL) puts DESTDIR before absolute destinations itself.
if(IS_ABSOLUTE "${CORVATH_BINDIR}")
  set(CORVATH_INSTALLED_BINARY "${CORVATH_BINDIR}/corvath")
else()
  set(CORVATH_INSTALLED_BINARY "${CMAKE_INSTALL_PREFIX}/${CORVATH_BINDIR}/corvath")
endif()

# Debian keeps packaged system units in /lib until its /usr merge is complete.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_system_units "/lib/systemd/system")
else()
  set(_system_units "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(_user_units "${CMAKE_INSTALL_PREFIX}/lib/systemd/user")

set(_staged "${CORVATH_BINARY_DIR}/deploy/installed")
foreach(kind system user)
  set(CORVATH_INSTALLED_CONFIG "/etc/mireval/corvath.yaml")
  set(_template "${CORVATH_SOURCE_DIR}/deploy/systemd/corvath.service.in")
  if(kind STREQUAL "user")
    set(_template "${CORVATH_SOURCE_DIR}/deploy/systemd/user/corvath.service.in")
  endif()
  configure_file("${_template}" "${_staged}/${kind}/corvath.service" @ONLY)
  file(INSTALL "${_staged}/${kind}/corvath.service" DESTINATION "${_${kind}_units}"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

# Socket activation for the system unit, enabled instead of the service.
file(INSTALL "${CORVATH_SOURCE_DIR}/deploy/systemd/corvath.socket" DESTINATION "${_system_units}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The binary reads /etc/mireval/corvath.yaml whatever the prefix. An edited
# file is never replaced (the package marks it a conffile, which gives dpkg
# the same rule).
set(_conf "$ENV{DESTDIR}/etc/mireval/corvath.yaml")
if(EXISTS "${_conf}")
  message(STATUS "Keeping: ${_conf}")
else()
  file(INSTALL "${CORVATH_SOURCE_DIR}/config/corvath.yaml" DESTINATION "/etc/mireval"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
