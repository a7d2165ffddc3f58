# Writes the systemd unit at install time, so that its ExecStart and its
# Documentation name the folders of the prefix given to `cmake --install`
# (which may differ from the one the build was configured with). DESTDIR is
# honoured.
set(QV_SBIN_DIR "${CMAKE_INSTALL_PREFIX}/${QV_SBINDIR}")
set(QV_DOC_DIR "${CMAKE_INSTALL_PREFIX}/${QV_DOCDIR}")
if(QV_SYSTEMD_UNIT_DIR)
  set(unit_dir "${QV_SYSTEMD_UNIT_DIR}")
else()
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(target "$ENV{DESTDIR}${unit_dir}/qvservice.service")
message(STATUS "Installing: ${target}")
configure_file("${QV_UNIT_TEMPLATE}" "${target}" @ONLY)
