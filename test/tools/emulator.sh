#!/bin/bash
# A stand-in for qemu-user on the build machine, for a toolchain file whose
# emulator is a list: "env EVR_EMULATOR_LIST=1 emulator.sh [-0 ARGV0] PROGRAM
# ARG..." runs PROGRAM natively with that argv[0]. Without the variable that
# the list's first words set, it refuses, as qemu without its prefix would.
set -euo pipefail
[ "${EVR_EMULATOR_LIST:-}" = 1 ] || { echo "emulator.sh: started without the list's variable" >&2; exit 126; }
if [ "${1:-}" = -0 ]; then
    name=$2
    shift 2
    exec -a "$name" "$@"
fi
exec "$@"
