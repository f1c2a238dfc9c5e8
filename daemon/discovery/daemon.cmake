# Service discovery: the service, its backend contract, query templates and type discovery.
kiv_daemon_room(kivddiscovery)
