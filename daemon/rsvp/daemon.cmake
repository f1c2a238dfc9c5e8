# RSVP signalling: message and object codec, raw-IP and UDP sockets.
kiv_daemon_room(kivdrsvp)
