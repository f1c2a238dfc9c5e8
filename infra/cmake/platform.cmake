# The systemd unit that runs the daemon in service mode. It is filled in when installed, so that
# it names the program under the prefix given then (`cmake --install --prefix`, `make install`).
install(CODE "
  set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/etc/kivd.service\" \"${PROJECT_BINARY_DIR}/etc/kivd.service\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/etc/kivd.service\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
")
