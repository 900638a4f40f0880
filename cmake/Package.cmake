# Where `cmake --install` puts corvath, and the Debian package CPack makes of it.
# Like Debian's own packages, `cmake --install` goes to /usr unless told otherwise.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

set(CORVATH_PACKAGE_MAINTAINER "corvath maintainers <maintainers@users.noreply.c-seed-1dc2645a.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(CORVATH_PACKAGE_VERSION "${PROJECT_VERSION}")
if(CORVATH_VERSION)
  set(CORVATH_PACKAGE_VERSION "${CORVATH_VERSION}")
endif()

set(_gen "${PROJECT_BINARY_DIR}/deploy")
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
# What Prometheus and Grafana load, outside the documentation, which a
# system may leave out (dpkg's path-exclude).
install(FILES deploy/grafana/corvath.json DESTINATION "${CMAKE_INSTALL_DATADIR}/corvath/grafana")
install(FILES deploy/prometheus/corvath.rules.yml DESTINATION "${CMAKE_INSTALL_DATADIR}/corvath/prometheus")
install(CODE "set(CORVATH_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
              set(CORVATH_BINARY_DIR \"${PROJECT_BINARY_DIR}\")
              set(CORVATH_BINDIR \"${CMAKE_INSTALL_BINDIR}\")")
install(SCRIPT cmake/InstallSystem.cmake)

# The Debian package. Packaging installs what is built and builds nothing
# itself: scripts/package builds what goes in first, and CI packages the tree
# it has already built.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "corvath")
set(CPACK_PACKAGE_VERSION "${CORVATH_PACKAGE_VERSION}")
set(CPACK_PACKAGE_CONTACT "${CORVATH_PACKAGE_MAINTAINER}")
# Staged with DESTDIR so that /etc and /lib land in the package; always
# under /usr, whatever prefix the build tree has.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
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
rootless engines, a manual page, Prometheus alerting rules and a Grafana
dashboard.")
file(WRITE "${_gen}/conffiles" "/etc/mireval/corvath.yaml\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_gen}/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
