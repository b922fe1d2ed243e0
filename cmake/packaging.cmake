# Install rules and the Debian package (scripts/package): the binary, its systemd unit, the
# unit's environment file, the README and a man page made from the program's own --help.
include(GNUInstallDirs)

install(TARGETS velkor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The unit starts /usr/bin/velkor: it belongs to the package, which installs under /usr.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/velkor.service DESTINATION lib/systemd/system)
# It may hold the Redis password: root alone may read it (systemd reads it as root).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/velkor.default
        DESTINATION /etc/default
        RENAME velkor
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

find_program(HELP2MAN_PROGRAM help2man)
find_program(GZIP_PROGRAM gzip)
if(HELP2MAN_PROGRAM AND GZIP_PROGRAM)
    set(VELKOR_MAN_PAGE ${CMAKE_BINARY_DIR}/velkor.1)
    set(VELKOR_MAN_SUBCOMMANDS ${CMAKE_BINARY_DIR}/velkor-subcommands.h2m)
    add_custom_command(
        OUTPUT ${VELKOR_MAN_PAGE}.gz
        COMMAND ${CMAKE_COMMAND} -DVELKOR=$<TARGET_FILE:velkor> -DOUTPUT=${VELKOR_MAN_SUBCOMMANDS}
                -P ${CMAKE_SOURCE_DIR}/cmake/man_subcommands.cmake
        COMMAND ${HELP2MAN_PROGRAM} --no-info --section=1
                "--name=control plane for a fabric of RDMA peer agents"
                --include=${VELKOR_MAN_SUBCOMMANDS}
                --include=${CMAKE_SOURCE_DIR}/packaging/velkor.h2m
                --output=${VELKOR_MAN_PAGE} $<TARGET_FILE:velkor>
        COMMAND ${GZIP_PROGRAM} -9nf ${VELKOR_MAN_PAGE}
        DEPENDS velkor ${CMAKE_SOURCE_DIR}/packaging/velkor.h2m
                ${CMAKE_SOURCE_DIR}/cmake/man_subcommands.cmake
        COMMENT "Writing the velkor(1) man page from velkor --help")
    add_custom_target(velkor_man ALL DEPENDS ${VELKOR_MAN_PAGE}.gz)
    install(FILES ${VELKOR_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
    message(STATUS "help2man or gzip not found: no man page (scripts/setup installs help2man)")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velkor)
set(CPACK_PACKAGE_VENDOR velkor)
set(CPACK_PACKAGE_CONTACT "velkor maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "control plane for a fabric of RDMA peer agents")
# The summary is the control file's first Description line, this text the lines below it.
set(CPACK_PACKAGE_DESCRIPTION
    "An HTTP/JSON service in front of one Redis server: agents register, keep alive with
heartbeats, publish memory-region descriptors and declare the peers they want. Comes with a
systemd unit (velkor.service) configured by /etc/default/velkor.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Runtime libraries are read from the binary by dpkg-shlibdeps, never listed by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The service can use a Redis server on another host, so a local one is only recommended.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS redis-server)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/postinst
    ${CMAKE_SOURCE_DIR}/packaging/prerm
    ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
