# Performance monitoring: monitors, their statistics sources, report history and thresholds.
kiv_daemon_room(kivdmonitoring)
# The monitor notifications describe a monitor with the management plane's converter.
target_link_libraries(kivdmonitoring PUBLIC kivdmanagement)
