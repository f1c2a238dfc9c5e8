# Path trace: the NetFlow v9 and IPFIX record codec (the metadata room builds its block with it).
kiv_daemon_room(kivdpathtrace)
