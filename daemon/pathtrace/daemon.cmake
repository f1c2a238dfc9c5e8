# Path trace: the NetFlow v9 and IPFIX record codec (the metadata room builds its block with it), the
# path-trace packets, the VORP transport, responder and initiator sessions, system information and
# the path-trace service "Hopscan".
kiv_daemon_room(kivdpathtrace)
# The hopscan-created notification describes a trace with the management plane's converters; the
# video-monitoring responder watches the traced flow with a monitor of its own.
target_link_libraries(kivdpathtrace PUBLIC kivdmanagement kivdmonitoring)
