# What `cmake --install` puts on a host: the probe in bin/, its manual page, the systemd unit with
# the system user it runs as and its configuration directory, and an example probe.json.
include(GNUInstallDirs)

# Relative paths are taken under the prefix. A distribution package may want them elsewhere
# (Debian 12 keeps units in /lib/systemd/system).
set(TESSAL_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "where the systemd unit goes")
set(TESSAL_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING "where the sysusers.d entry goes")
set(TESSAL_TMPFILES_DIR "lib/tmpfiles.d" CACHE STRING "where the tmpfiles.d entry goes")

install(TARGETS tessal-probe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The unit names the binary by the prefix of the install itself (`cmake --install --prefix`).
install(CODE "
  set(TESSAL_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/tessal-probe.service.in
                 ${PROJECT_BINARY_DIR}/packaging/tessal-probe.service @ONLY)")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tessal-probe.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/packaging/tessal-probe.service
        DESTINATION ${TESSAL_SYSTEMD_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tessal-probe.sysusers
        DESTINATION ${TESSAL_SYSUSERS_DIR} RENAME tessal-probe.conf)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tessal-probe.tmpfiles
        DESTINATION ${TESSAL_TMPFILES_DIR} RENAME tessal-probe.conf)
# The example holds the shape of a private key; a copy made from it keeps the mode.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/probe.json.example
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tessal-probe
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
