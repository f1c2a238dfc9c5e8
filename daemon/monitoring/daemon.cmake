# Performance monitoring: monitors, their statistics sources, report history, thresholds and the
# YANG conversions of monitors and their reports.
kiv_daemon_room(kivdmonitoring)
