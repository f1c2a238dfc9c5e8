# Management plane: endpoint, notifications, station and broker discovery, MQTT.
kiv_daemon_room(kivdmanagement)
