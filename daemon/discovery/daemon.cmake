# Service discovery: the service, its backend contract, query templates and type discovery, and
# the DNS-SD backend on c-ares.
kiv_daemon_room(kivddiscovery)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET GLOBAL libcares)
target_link_libraries(kivddiscovery PUBLIC PkgConfig::CARES)
