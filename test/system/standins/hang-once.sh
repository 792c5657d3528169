#!/bin/sh
# Put in the place of a stand-in, whose copy is "$0.real": its first run
# notes when it began and hangs, leaving a grandchild in its process group;
# every later run is the stand-in it replaced.
if mkdir /opt/hung 2>/dev/null; then
    date +%s.%N >/opt/hung/began
    sleep 1000 &
    echo $! >/opt/hung/sleeper
    wait
fi
exec "$0.real" "$@"
