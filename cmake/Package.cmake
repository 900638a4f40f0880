# Where `cmake --install` puts corvath, and the Debian package CPack makes of it.
include(GNUInstallDirs)

# The binary reads this directory at a fixed path, whatever the prefix.
set(CORVATH_CONFIG_DIR "/etc/mireval" CACHE PATH "Directory of the configuration file the binary reads")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_unit_default "/lib/systemd/system")
else()
  set(_unit_default "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(CORVATH_SYSTEMD_SYSTEM_DIR "${_unit_default}" CACHE PATH "Directory of the system unit")
set(CORVATH_SYSTEMD_USER_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" CACHE PATH "Directory of the user unit")
set(CORVATH_PACKAGE_MAINTAINER "corvath maintainers <maintainers@users.noreply.c-seed-1dc2645a.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(CORVATH_PACKAGE_VERSION "${PROJECT_VERSION}")
if(CORVATH_VERSION)
  set(CORVATH_PACKAGE_VERSION "${CORVATH_VERSION}")
endif()

# The units name the installed binary, so they are made for this prefix.
set(_gen "${PROJECT_BINARY_DIR}/deploy")
set(CORVATH_INSTALLED_BINARY "${CMAKE_INSTALL_FULL_BINDIR}/corvath")
set(CORVATH_INSTALLED_CONFIG "${CORVATH_CONFIG_DIR}/corvath.yaml")
configure_file(deploy/systemd/corvath.service.in "${_gen}/system/corvath.service" @ONLY)
configure_file(deploy/systemd/user/corvath.service.in "${_gen}/user/corvath.service" @ONLY)

# Debian wants manual pages and changelogs compressed, without a time stamp.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(_compressed)
foreach(pair "docs/corvath.1;corvath.1.gz" "deploy/debian/changelog;changelog.gz")
  list(GET pair 0 _src)
  list(GET pair 1 _dst)
  add_custom_command(OUTPUT "${_gen}/${_dst}"
    COMMAND ${GZIP_PROGRAM} -9nc "${PROJECT_SOURCE_DIR}/${_src}" > "${_gen}/${_dst}"
    DEPENDS "${PROJECT_SOURCE_DIR}/${_src}" VERBATIM)
  list(APPEND _compressed "${_gen}/${_dst}")
endforeach()
add_custom_target(corvath_docs ALL DEPENDS ${_compressed})

install(FILES "${_gen}/corvath.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES README.md "${_gen}/changelog.gz" deploy/debian/copyright
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(FILES deploy/prometheus/corvath.rules.yml deploy/prometheus/prometheus.yml
        DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples")
install(FILES "${_gen}/system/corvath.service" DESTINATION "${CORVATH_SYSTEMD_SYSTEM_DIR}")
install(FILES "${_gen}/user/corvath.service" DESTINATION "${CORVATH_SYSTEMD_USER_DIR}")
# An operator's edited configuration is never replaced by a later install
# (the package marks it a conffile, which gives dpkg the same rule).
install(CODE "
  set(_conf \"\$ENV{DESTDIR}${CORVATH_CONFIG_DIR}/corvath.yaml\")
  if(EXISTS \"\${_conf}\")
    message(STATUS \"Keeping: \${_conf}\")
  else()
    file(INSTALL \"${PROJECT_SOURCE_DIR}/config/corvath.yaml\" DESTINATION \"\$ENV{DESTDIR}${CORVATH_CONFIG_DIR}\"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()")

# The Debian package.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "corvath")
set(CPACK_PACKAGE_VERSION "${CORVATH_PACKAGE_VERSION}")
set(CPACK_PACKAGE_CONTACT "${CORVATH_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "podman")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Prometheus exporter for the Podman container engine
corvath runs beside a Podman engine and, on every scrape, runs the engine's
command-line tool and answers with samples about containers, pods, images,
networks, volumes and the engine's own versions. It serves a landing page
and a health report, can rate-limit scrapes and logs to a rotating file.
.
The package ships a system unit for the rootful engine, a user unit for
rootless engines, a manual page and example Prometheus alerting rules.")
file(WRITE "${_gen}/conffiles" "${CORVATH_CONFIG_DIR}/corvath.yaml\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_gen}/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
