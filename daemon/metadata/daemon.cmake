# Flow metadata, traffic rules and QoS marking.
kiv_daemon_room(kivdmetadata)
