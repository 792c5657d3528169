#!/bin/sh
# A ubus client that only writes the JSON text of "call keeperd notify JSON"
# on a line of its own to $EVR_NOTIFY_LOG: a shell, not a Python program,
# for the cases that send thousands of notifications.
printf '%s\n' "$4" >>"$EVR_NOTIFY_LOG"
