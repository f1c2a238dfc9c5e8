# The systemd unit that runs the daemon in service mode. It is filled in when installed, so that
# it names the program and its configuration (daemon/CMakeLists.txt installs it) under the prefix
# given then (`cmake --install --prefix`, `make install`).
# Each prefix gets its own filled copy: installs into two prefixes may run at the same time.
install(CODE "
  set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(KIV_INSTALLED_CONF_FILE \"\${CMAKE_INSTALL_PREFIX}/etc/kiv/kiv.ini\")
  string(MD5 kiv_prefix_key \"\${CMAKE_INSTALL_PREFIX}\")
  set(kiv_unit_dir \"${PROJECT_BINARY_DIR}/etc/\${kiv_prefix_key}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/etc/kivd.service\" \"\${kiv_unit_dir}/kivd.service\" @ONLY)
  file(INSTALL \"\${kiv_unit_dir}/kivd.service\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
")
