# Management plane, on top of the other rooms: the management endpoint and its socket,
# authorization, stations' sessions, the start rules of station and broker discovery and the
# hand-over of found management stations.
kiv_daemon_room(kivdmanagement)
