# Flow metadata, traffic rules and QoS marking. The metadata block is an IPFIX message built by
# the path-trace room's flow-record codec.
kiv_daemon_room(kivdmetadata)
target_link_libraries(kivdmetadata PUBLIC kivdpathtrace)
