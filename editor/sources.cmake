# The editor's sources, compiled into the shared-code target.
target_sources (Tavik PRIVATE editor/SableEditor.cpp)
