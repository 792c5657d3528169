# Stand-ins for procd's shell helpers, sourced by the stand-in rc.common.
# They build the service description as JSON text, as procd gets it with
# "ubus call service set", and stop a service with "ubus call service delete".
#
#   instance parameters: "NAME": ["VALUE", ...] for each procd_set_param
#   trigger: ["EVENT", ["if", ["eq", "interface", IFACE], ["run_script", ACTION...]], DELAY_MS]
#
# The shells that source it (dash here, busybox ash on the gateway) have local.
# shellcheck shell=sh disable=SC3043

PROCD_RELOAD_DELAY=${PROCD_RELOAD_DELAY:-1000}

_procd_str() {
	printf '"%s"' "$(printf '%s' "$1" | sed 's/[\\"]/\\&/g')"
}

_procd_list() {
	local out="" s
	for s in "$@"; do
		out="${out:+$out,}$(_procd_str "$s")"
	done
	printf '[%s]' "$out"
}

procd_open_service() {
	_procd_service=$1
	_procd_instances=""
	_procd_triggers=""
	_procd_count=0
}

procd_open_instance() {
	_procd_count=$((_procd_count + 1))
	_procd_params=""
}

procd_set_param() {
	local key="$1"
	shift
	_procd_params="${_procd_params:+$_procd_params,}$(_procd_str "$key"):$(_procd_list "$@")"
}

procd_close_instance() {
	_procd_instances="${_procd_instances:+$_procd_instances,}\"instance$_procd_count\":{$_procd_params}"
}

procd_open_trigger() {
	:
}

procd_close_trigger() {
	:
}

procd_add_interface_trigger() { # EVENT INTERFACE ACTION...
	local event="$1" iface="$2" rule
	shift 2
	rule="[\"if\",$(_procd_list eq interface "$iface"),$(_procd_list run_script "$@")]"
	_procd_triggers="${_procd_triggers:+$_procd_triggers,}[$(_procd_str "$event"),$rule,$PROCD_RELOAD_DELAY]"
}

procd_close_service() {
	ubus call service set "{\"name\":$(_procd_str "$_procd_service"),\"instances\":{$_procd_instances},\"triggers\":[$_procd_triggers]}" >/dev/null
}

procd_kill() {
	ubus call service delete "{\"name\":$(_procd_str "$1")}" >/dev/null 2>&1
}
