# RSVP signalling: message and object codec, raw-IP and UDP sockets, the endpoint stack with
# its transport and metadata clients, and the protocol instance "RSVP".
kiv_daemon_room(kivdrsvp)
