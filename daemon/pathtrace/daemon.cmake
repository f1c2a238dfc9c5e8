# Path trace: the path-trace packets, the VORP transport, responder and initiator sessions, system
# information, the path-trace service "Hopscan" and its YANG conversions.
kiv_daemon_room(kivdpathtrace)
# Requests and responses carry NetFlow v9 records; the video-monitoring responder watches the
# traced flow with a monitor of its own.
target_link_libraries(kivdpathtrace PUBLIC kivdflowrecord kivdmonitoring)
