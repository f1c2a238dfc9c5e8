# Management plane, on top of the other rooms: the management endpoint and its socket,
# authorization, stations' sessions, the start rules of station and broker discovery and the
# hand-over of found management stations, and the MQTT side on libmosquittopp.
kiv_daemon_room(kivdmanagement)
pkg_check_modules(MOSQUITTOPP REQUIRED IMPORTED_TARGET GLOBAL libmosquittopp)
target_link_libraries(kivdmanagement PUBLIC PkgConfig::MOSQUITTOPP OpenSSL::SSL)
