# The systemd unit that runs the daemon in service mode, with the installed program's path.
configure_file(${PROJECT_SOURCE_DIR}/etc/kivd.service ${PROJECT_BINARY_DIR}/etc/kivd.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/etc/kivd.service DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
