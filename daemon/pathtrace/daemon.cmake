# Path trace: the NetFlow v9 and IPFIX record codec (the metadata room builds its block with it), the
# path-trace packets, the VORP transport, responder sessions and system information.
kiv_daemon_room(kivdpathtrace)
