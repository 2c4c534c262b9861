# The editor's sources, compiled into the shared-code target "Tavik".
