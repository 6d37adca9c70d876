# Shared by gadget-up, unplug and replug (sourced, POSIX sh; runs as root in the VM guest).
# State of the running chain lives in $UVC_STATE: `cameras` (how many), and per camera `state`
# (shell assignments), the responder's log and pid, and `nodes` (the uvcvideo node paths, same
# lines gadget-up prints). Camera 1's files are in $UVC_STATE itself, camera N's in
# $UVC_STATE/camN, so that everything written for one camera finds camera 1 where it always was.

UVC_STATE=${KORVEX_UVC_STATE:-/run/korvex-uvc}
UVC_ME=${UVC_ME:-uvc}
# One camera unless gadget-up was asked for more (vhci_hcd has 8 high-speed ports).
UVC_MAX_CAMERAS=8

say() { printf '%s: %s\n' "$UVC_ME" "$*" >&2; }
die() { say "$*"; exit 1; }

# use_camera N: the camera the functions below work on; sets CAM and its folder CAM_DIR.
use_camera() {
	case $1 in
	[1-9]) [ "$1" -le "$UVC_MAX_CAMERAS" ] || die "camera '$1': there are at most $UVC_MAX_CAMERAS" ;;
	*) die "camera '$1': not a camera number (1 to $UVC_MAX_CAMERAS)" ;;
	esac
	CAM=$1
	if [ "$CAM" = 1 ]; then CAM_DIR=$UVC_STATE; else CAM_DIR=$UVC_STATE/cam$CAM; fi
}

# Time since boot in centiseconds, into NOW_CS, without a fork (a fork costs tens of ms under
# emulation, and the waits below poll every 0.1 s). /proc/uptime always has two decimals.
now_cs() {
	read -r _up _ < /proc/uptime
	NOW_CS=$((${_up%.*} * 100 + 1${_up#*.} - 100))
}
# elapsed START_CS: seconds since START_CS, as S.CC
elapsed() {
	now_cs
	_e=$((NOW_CS - $1))
	printf '%d.%02d' $((_e / 100)) $((_e % 100))
}

# wait_until SECONDS DESCRIPTION COMMAND...: polls COMMAND every 0.1 s until it succeeds; fails
# after SECONDS, or at once when COMMAND returns 2 ("this will never happen").
wait_until() {
	_what=$2
	now_cs
	_end=$((NOW_CS + $1 * 100)) _limit=$1
	shift 2
	while :; do
		"$@"
		case $? in
		0) return 0 ;;
		2) return 1 ;;
		esac
		now_cs
		if [ "$NOW_CS" -ge "$_end" ]; then
			say "timed out after ${_limit} s waiting for $_what"
			return 1
		fi
		sleep 0.1
	done
}

# Sets UVC_CAPTURE and UVC_METADATA to the nodes uvcvideo created for the camera plugged in as USB
# device USBDEV (empty when absent); succeeds only when the capture node is there with its /dev
# entry (uvcvideo registers it before the metadata one). uvcvideo hangs its nodes off the camera's
# first interface, so they are found without a fork, by the device's own sysfs folder.
uvc_nodes() {
	UVC_CAPTURE= UVC_METADATA=
	[ -n "$USBDEV" ] || return 1
	for _d in /sys/bus/usb/devices/"$USBDEV":*/video4linux/video*; do
		[ "$_d/device/driver" -ef /sys/bus/usb/drivers/uvcvideo ] || continue
		_n=${_d##*/}
		[ -c "/dev/$_n" ] || continue
		read -r _idx < "$_d/index" || _idx=
		if [ "$_idx" = 0 ]; then UVC_CAPTURE=/dev/$_n; else UVC_METADATA=/dev/$_n; fi
	done
	[ -n "$UVC_CAPTURE" ]
}

uvc_has_both() { uvc_nodes && [ -n "$UVC_METADATA" ]; }
uvc_gone() { ! uvc_nodes; }

# "PORT USBDEV" for our busid from `usbip port`: the vhci port it is attached on and the USB device
# it became there ("1-1": bus 1, root hub port 1), from lines such as
#   Port 00: <Port in Use> at High Speed(480Mbps)
#          1-1 -> usbip://127.0.0.1:3240/usbip-vudc.0
# (usbip port fails as a whole while a device it imported is not enumerated yet).
vhci_port() {
	usbip port 2>/dev/null | awk -v b="/$1" '
		/^Port [0-9]+:/ { p = $2; sub(":", "", p); p = p + 0 }
		$2 == "->" && length($3) > length(b) && substr($3, length($3) - length(b) + 1) == b {
			print p, $1; found = 1; exit
		}
		END { exit !found }'
}

# vudc's own state of the export (1 available, 2 in use): after a detach it takes the camera back
# only once its side of the old connection is torn down, which a loaded machine can delay by
# seconds, and until then an attach is refused as "Device busy (exported)".
vudc_free() { [ "$(cat "/sys/bus/platform/devices/$BUSID/usbip_status" 2>/dev/null)" = 1 ]; }

# start_busy N: N busy loops on the guest's CPUs until the script exits, the load under which the
# measuring scripts in vudc/ unplug and attach.
start_busy() {
	_busy_pids=
	_i=0
	while [ "$_i" -lt "$1" ]; do
		sh -c 'while :; do :; done' &
		_busy_pids="$_busy_pids $!"
		_i=$((_i + 1))
	done
	# shellcheck disable=SC2086 # one pid per word
	[ -z "$_busy_pids" ] || trap 'kill $_busy_pids 2> /dev/null' EXIT
}

# Waits, bounded, until vudc has taken the camera back. The patched vudc tears down every connection
# whose receive thread stops, and attach detaches every import a failed try left, so a camera still
# held after 10 s is a fault not known yet: its side of the old connection is closed by hand, as
# usbipd would, but loudly, with everything that says where it was stuck, and counted in
# $UVC_STATE/hand-closes and the kernel log.
release_vudc() {
	wait_until 10 "usbip-vudc to release the camera" vudc_free && return 0
	_st=$(cat "/sys/bus/platform/devices/$BUSID/usbip_status" 2>/dev/null)
	say "HAND-CLOSE: usbip-vudc still holds the camera after 10 s (usbip_status $_st); closing its side of the old connection by hand. This is a release that never comes: keep the lines below"
	say "kernel log: $(dmesg | grep -E 'vudc|usbip|v_rx|v_tx|BUG:|Oops|RIP:|Call Trace' | tail -n 16 | tr '\n' '|')"
	say "kernel threads: $(vudc_threads)"
	# st 01 established, 06 time-wait, 07 close, 08 close-wait, 0A listen (local and remote in hex)
	say "tcp on 3240: $(grep -hiE ':0CA8 ' /proc/net/tcp /proc/net/tcp6 2>/dev/null | awk '{printf "%s %s st %s; ", $2, $3, $4}')"
	read -r _up _ < /proc/uptime
	echo "$_up $UVC_ME usbip_status=$_st" >> "$UVC_STATE/hand-closes"
	echo "<3>korvex-uvc: $UVC_ME: hand-close of usbip-vudc's old connection (usbip_status $_st)" > /dev/kmsg 2> /dev/null || true
	echo -1 > "/sys/bus/platform/devices/$BUSID/usbip_sockfd" 2> /dev/null || true
	wait_until 20 "usbip-vudc to release the camera" vudc_free ||
		die "usbip-vudc still holds the camera (usbip_status $(cat "/sys/bus/platform/devices/$BUSID/usbip_status" 2>/dev/null))"
	say "HAND-CLOSE: the camera is free again ($(wc -l < "$UVC_STATE/hand-closes") hand-closes in this VM)"
}

# The usbip kernel threads (vudc_rx, vudc_tx, vhci_rx, vhci_tx, and a worker inside usbip's event
# handler) with their state and where each sleeps, one "name pid state: frame<frame<..." group each: what a stuck release is waiting on.
vudc_threads() {
	for _p in /proc/[0-9]*; do
		read -r _c < "$_p/comm" 2> /dev/null || continue
		case $_c in
		vudc_* | vhci_* | usbip*) ;;
		# the event handler runs in a worker: shown while it is inside usbip's code
		kworker*) grep -qsE 'usbip|vudc|vhci' "$_p/stack" || continue ;;
		*) continue ;;
		esac
		_s=$(awk '{print $3}' "$_p/stat" 2> /dev/null)
		printf '%s %s %s: %s; ' "$_c" "${_p#/proc/}" "$_s" \
			"$(sed 's/^\[<[^>]*>\] //; s/+0x[0-9a-f/x]*//' "$_p/stack" 2> /dev/null | head -n 6 | tr '\n' '<')"
	done
}

vhci_has() {
	_pu=$(vhci_port "$_busid") || return 1
	PORT=${_pu% *} USBDEV=${_pu#* }
	[ "$USBDEV" != 0-0 ]
}

# The vhci port holding an import of BUSID, from the record `usbip attach` leaves for it
# (/var/run/vhci_hcd/portN: "HOST PORT BUSID"); readable while `usbip port` still fails.
vhci_import_port() {
	for _f in /var/run/vhci_hcd/port*; do
		[ -r "$_f" ] || continue
		read -r _h _p _b < "$_f" || continue
		[ "$_b" = "$1" ] || continue
		echo "${_f##*/port}"
		return 0
	done
	return 1
}

# drop_import BUSID: detaches an import of BUSID that a failed try left standing, through vhci's
# own detach file: `usbip detach` reads the same list as `usbip port`, which fails while the device
# is being enumerated.
drop_import() {
	_dp=$(vhci_import_port "$1") || return 0
	say "dropping the import on vhci port $_dp that the failed try left"
	echo "$_dp" > /sys/devices/platform/vhci_hcd.0/detach 2> /dev/null ||
		say "vhci refused to detach port $_dp"
	rm -f "/var/run/vhci_hcd/port$_dp"
}

# How long a new import may take to show in `usbip port` (seconds): it fails while the device is
# being enumerated, and one call of it took up to 8.4 s with the guest's 2 vCPUs on one host core
# beside two busy loops, which left a 5 s bound no second call.
UVC_LIST_S=${KORVEX_UVC_LIST_S:-20}

# attach BUSID: imports the gadget through vhci_hcd and records the port and the USB device it
# became; bounded. An attach that succeeds but whose port never shows the device (the emulated link
# dropped it at once) counts as a failed try. A failed try may still have imported the camera (an
# attach that fails or times out after vhci took the socket, or one listed too late): that import
# is detached before the next try, or its connection would keep usbip-vudc "in use" for good.
attach() {
	_busid=$1
	_tries=0
	while :; do
		release_vudc
		if timeout 10 usbip attach -r 127.0.0.1 -d "$_busid" 2> "$CAM_DIR/attach.err"; then
			wait_until "$UVC_LIST_S" "usbip port to list $_busid" vhci_has && return 0
			echo "attached, but usbip port does not list $_busid" > "$CAM_DIR/attach.err"
		fi
		drop_import "$_busid"
		_tries=$((_tries + 1))
		[ "$_tries" -lt 5 ] || die "usbip attach -r 127.0.0.1 -d $_busid failed: $(tail -n 3 "$CAM_DIR/attach.err" | tr '\n' ' ')"
		say "usbip attach failed ($(tail -n 1 "$CAM_DIR/attach.err")); retrying"
		sleep 0.5
	done
}

# wait_nodes SECONDS [SUFFIX]: waits for the camera's uvcvideo capture node (and, briefly after it,
# the metadata node), records "capture=/dev/videoN" and "metadata=/dev/videoM" in $CAM_DIR/nodes
# and prints them, with SUFFIX after each name ("capture2=...").
wait_nodes() {
	wait_until "$1" "uvcvideo's capture node" uvc_nodes ||
		die "no uvcvideo node; dmesg: $(dmesg | grep -iE 'uvc|usb|vhci|vudc' | tail -n 8 | tr '\n' '|')"
	wait_until 3 "uvcvideo's metadata node" uvc_has_both || say "warning: no metadata node"
	{
		echo "capture=$UVC_CAPTURE"
		[ -z "$UVC_METADATA" ] || echo "metadata=$UVC_METADATA"
	} > "$CAM_DIR/nodes"
	sed "s/=/${2:-}=/" "$CAM_DIR/nodes"
}

save_state() {
	{
		echo "BUSID=$BUSID"
		echo "PORT=$PORT"
		echo "USBDEV=$USBDEV"
		echo "GADGET=$GADGET"
		echo "RESPONDER_PID=$RESPONDER_PID"
	} > "$CAM_DIR/state.tmp" && mv "$CAM_DIR/state.tmp" "$CAM_DIR/state"
}

# load_state [N]: camera N's state (default 1).
load_state() {
	use_camera "${1:-1}"
	if [ ! -r "$CAM_DIR/state" ]; then
		[ -r "$UVC_STATE/state" ] || die "no $UVC_STATE/state: run vm/uvc/gadget-up first"
		die "no camera $CAM (gadget-up made $(cat "$UVC_STATE/cameras" 2>/dev/null || echo 1))"
	fi
	. "$CAM_DIR/state"
}
