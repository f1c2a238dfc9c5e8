# Layer-2 discovery and location: the Neighbor and Location services, the adapter base, the
# frame socket, the ODP and LLDP protocols and their codecs, location formats.
kiv_daemon_room(kivdl2)
target_link_libraries(kivdl2 PUBLIC Qt5::Network)
