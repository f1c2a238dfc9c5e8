# The NetFlow v9 and IPFIX record codec: templates, records and messages over a bounds-checked
# byte reader. The metadata room builds its block with it, the path-trace room its requests and
# responses.
kiv_daemon_room(kivdflowrecord)
