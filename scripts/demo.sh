#!/usr/bin/env bash
# Builds the demonstration programs and runs them. With no argument: the Wi-Fi driver's default scenario on the
# stand-in platform (load, allocate, open with the whole firmware bring-up and what the simulated firmware saw of
# it, pause, restart, a WDI/OID exchange, close with the firmware teardown, free, unload), then two
# programs on the socket library exchanging 1,000 datagrams through the IPC router running as its own process.
# With an argument: that vkhost scenario only ("bringup": the road from the adapter's open to WMI ready and back,
# step by step, with the driver's trace under each step; "scan-offload": a scan through the offload scanner over
# five access points on channels 1, 6 and 36, a cancelled scan and a management frame, with the air's capture
# written to $BUILD/scan-offload.pcap and counted by the packet analyser; "ports": after the bring-up, the
# platform's create-port task makes the station port, its vap and the firmware's vdev, and delete-port undoes them;
# "scan": the platform's scan task on the station port over four access points (open, WPA2, a hidden SSID, one on a
# radar channel), the networks found printed with SSID, BSSID, channel, signal and security;
# "crash": the firmware asserts, the driver writes its dump files, resets the target, downloads the firmware again
# and the new firmware answers; then a second crash whose recovery's first attach round fails (the new firmware
# leaves HTT's connect unanswered) and whose second round succeeds, and a crash while the host sleeps with wake on
# wireless, recovered once the device is back in D0; then the adapter closes with an empty leak report; "p2p": the
# Wi-Fi Direct device's
# discovery over an air with three devices, the peers it found (name, address, listen channel, device type) and
# which of them heard its answers, then provision discovery for a service session (its session information on the
# air, decoded by the packet analyser) and GO negotiation with one of them, which ends with our
# device owning the group, and two invitations (re-invoking our persistent group, which it accepts; a group it never
# belonged to, which it refuses); the capture written to $BUILD/p2p.pcap and counted; then the group-owner leg, the vkhost
# scenario "p2p-go": the platform's start-AP task on a group-owner port starts the group, whose beacons and probe
# responses carry the P2P element of a group owner, a Wi-Fi Direct device of the air joins it as a P2P client, the
# platform's authenticator runs the 4-way handshake, data crosses both ways protected, the client leaves, D3 with the
# power cut while the group runs and D0 (both Wi-Fi Direct ports come back, the group starts again and beacons) and the
# stop-AP task ends the group; its capture in $BUILD/p2p-go.pcap, counted and decrypted; "rx": protected frames of an access
# point on the air decrypted by the firmware and indicated to the platform, a long frame sent in fragments and
# joined by the host, frames out of order after a block-ack agreement reordered, a replay and a forged frame
# dropped, group frames across a group rekey with a sniffed frame of the old group key sent again and dropped; then
# the full-offload leg, the vkhost scenario "rx-offload": the same replays dropped by the target's own check),
# "connect" (the WPA2 road through the real station port: the platform's scan and connect tasks, join,
# authentication and association on the air, a first attempt whose message 3 carries an RSNE forged against the
# beacon's (the platform's supplicant refuses it and the platform leaves), then the platform's supplicant running the
# 4-way handshake over the driver's data path and plumbing its keys, data protected both ways, the access point's
# channel switch to channel 6 followed by the station with data after it, then the platform's disconnect task; the
# capture written to $BUILD/connect.pcap, counted, and decrypted by the packet analyser with the passphrase), "softap" (the
# platform's start-AP task starts a WPA2 soft AP, two stations associate through the platform's
# association-response task, its authenticator runs the 4-way handshakes, data crosses both ways protected, a dozing
# station fetches the frames held for it with PS-Polls, a station leaves and the stop-AP task ends it; the capture in
# $BUILD/softap.pcap, counted and decrypted; then the DFS leg, the vkhost scenario "softap-dfs": the start-AP task on
# radar channel 52 completes once the vdev runs, the minute's channel-availability check keeps the air silent until
# the first beacon, a station joins and exchanges data, a radar pulse train from the air puts the channel on the
# non-occupancy list, the beacons count a channel-switch announcement down, the BSS moves to another radar channel,
# checks it for a minute in silence, beacons there and admits a new station that exchanges data; its capture in
# $BUILD/softap-dfs.pcap, counted; then the 40-MHz leg, "softap-ht40": an access point configured 11NGHT40PLUS on
# channel 6 starts, beacons HT40 with its secondary channel above and admits a station; its capture in
# $BUILD/softap-ht40.pcap, counted; then the coexistence leg, "softap-coex": an LTE coexistence report makes channels
# 1 to 9 unsafe and the client moves the access point from 6 to a safe channel, then the firmware's frequency-avoidance
# report rules out 2.4 GHz and 36-48 and the access point moves by an announced switch to a channel without radar
# detection, each move printed with its old and new channel; its capture in $BUILD/softap-coex.pcap, counted), "sleep" (a
# station connected to an open access point goes to D3 with wake on wireless: the firmware answers the access
# point's ARP request for the sleeping host, a datagram that matches the platform's wake pattern wakes it, and after
# D0 the platform hears the wake reason while the station kept its association and sends again; then the device
# sleeps again and the access point deauthenticates the station: the firmware wakes the host, and after D0 the
# platform hears the lost association and the disassociation; the platform offloads its preferred network, the device sleeps again, the network appears on the air, the
# firmware wakes the host and after D0 the platform hears an NLO discovery of it), "roam" (two
# WPA2-PSK access points of one network and mobility domain on channels 1 and 6: the station connects to the
# first and the platform's supplicant runs the FT initial 4-way handshake, the firmware's roaming is off, the first
# fades, the firmware reports the low signal (the platform hears ROAMING_NEEDED), the station's own scan finds the
# second and asks again for a better access point, the platform sends a roam task, and the station moves to the second by
# fast transition over the air (FT authentication, the platform's FT parameters, reassociation, keys from the
# reassociation response, no 4-way handshake), with protected data before and after; the capture written to
# $BUILD/roam.pcap and counted),
# "p2p-client" (the Wi-Fi Direct device finds a group owner, a client port joins its group through the P2P engine,
# the 4-way handshake and protected data both ways, the owner's absences hold the client's frames, the platform
# disconnects, and a connect to an owner that fell silent is aborted; the capture in $BUILD/p2p-client.pcap,
# counted and decrypted), or
# "dbglog": a sample
# session of
# the firmware's debug log decoded with the driver's decoder and message database and printed as an engineer reads
# it (tools/vkdiag). The build's own output goes to a log file, shown if it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${BUILD:-build/release}
mkdir -p "$BUILD"
log=$BUILD/demo-build.log
targets=(vkhost ipc_router_daemon ipc_pingpong)
if [ "${1:-}" = dbglog ]; then targets=(vkdiag); fi
echo "demo: building ${targets[*]} in $BUILD (build output: $log)"
if ! { cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVK_BUILD_TESTS=OFF &&
  cmake --build "$BUILD" -j"$(nproc)" --target "${targets[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "demo: the build failed (output above, also in $log)" >&2
  exit 1
fi
echo
if [ "${1:-}" = dbglog ]; then
  exec "$BUILD/tools/vkdiag"
fi
if [ $# -gt 0 ]; then
  if [ "$1" = scan-offload ] || [ "$1" = p2p ] || [ "$1" = connect ] || [ "$1" = softap ] || [ "$1" = roam ] ||
    [ "$1" = p2p-client ]; then
    # Counts the frames of a capture by kind as the packet analyser decodes them.
    count_capture() {
      echo "capture: frames by kind as the packet analyser decodes them (malformed: $(tshark -r "$1" -Y _ws.malformed 2>/dev/null | wc -l))"
      tshark -r "$1" -T fields -e wlan.fc.type_subtype 2>/dev/null | sort | uniq -c |
        awk '{ names["0x0004"]="probe requests"; names["0x0005"]="probe responses"; names["0x0008"]="beacons";
               names["0x000d"]="action frames"; names["0x001d"]="acknowledgements"; names["0x001a"]="PS-Polls";
               names["0x0000"]="association requests"; names["0x0001"]="association responses";
               names["0x0002"]="reassociation requests"; names["0x0003"]="reassociation responses";
               names["0x000a"]="disassociations"; names["0x000b"]="authentications"; names["0x000c"]="deauthentications";
               names["0x0028"]="QoS data"; names["0x0020"]="data"; names["0x0024"]="null data";
               n = ($2 in names) ? names[$2] : "subtype " $2; printf "  %5d %s\n", $1, n }'
    }
    export VK_CAPTURE=$BUILD/$1.pcap
    rc=0
    "$BUILD/tools/vkhost" "$@" || rc=$?
    if ! command -v tshark >/dev/null 2>&1; then
      echo "capture: $VK_CAPTURE (tshark is not installed, so it is not decoded here)"
    else
      echo
      count_capture "$VK_CAPTURE"
    fi
    # The EAPOL frames of a capture and the data frames the analyser decrypts with the network's passphrase.
    count_decrypted() {
      local keys=(-o wlan.enable_decryption:TRUE -o "uat:80211_keys:\"wpa-pwd\",\"$2\"")
      echo "capture: EAPOL frames $(tshark -r "$1" -Y eapol 2>/dev/null | wc -l);" \
        "data frames the analyser decrypts with the passphrase: $(tshark -r "$1" "${keys[@]}" -Y 'wlan.fc.type == 2 && wlan.fc.protected == 1 && llc' 2>/dev/null | wc -l)"
    }
    if command -v tshark >/dev/null 2>&1; then
      case "$1" in
        connect) count_decrypted "$VK_CAPTURE" "correct horse battery:vk-wpa2" ;;
        softap) count_decrypted "$VK_CAPTURE" "hotspot passphrase:vk-softap" ;;
        p2p-client) count_decrypted "$VK_CAPTURE" "wifi direct group key:DIRECT-vk-group" ;;
      esac
    fi
    if [ "$1" = roam ]; then
      keys=(-o wlan.enable_decryption:TRUE -o 'uat:80211_keys:"wpa-pwd","correct horse battery:vk-roam"')
      echo "capture: FT authentications $(tshark -r "$VK_CAPTURE" -Y 'wlan.fixed.auth.alg == 2' 2>/dev/null | wc -l)," \
        "EAPOL frames $(tshark -r "$VK_CAPTURE" -Y eapol 2>/dev/null | wc -l) (the first association's only);" \
        "data frames the analyser decrypts with the passphrase, per access point:"
      tshark -r "$VK_CAPTURE" "${keys[@]}" -Y 'wlan.fc.type == 2 && wlan.fc.protected == 1 && llc' -T fields \
        -e wlan.bssid 2>/dev/null | sort | uniq -c | awk '{ printf "  %5d from or to %s\n", $1, $2 }'
    fi
    # Another scenario of the road with its own capture: run, then counted when the packet analyser is there.
    run_leg() {
      echo
      echo "$1"
      export VK_CAPTURE=$BUILD/$2.pcap
      "$BUILD/tools/vkhost" "$2" || rc=$?
      command -v tshark >/dev/null 2>&1 || return 1
      echo
      count_capture "$VK_CAPTURE"
    }
    if [ "$1" = p2p ] && command -v tshark >/dev/null 2>&1; then
      echo "capture: provision discovery requests with session information as the analyser decodes it:" \
        "$(tshark -r "$VK_CAPTURE" -Y 'wifi_p2p.type == 22' -T fields -e wifi_p2p.session_information 2>/dev/null |
          sort | uniq -c | awk '{ printf "%s%d x \"%s\"", sep, $1, $2; sep = ", " }')"
    fi
    if [ "$1" = p2p ] && run_leg "p2p: the group-owner leg" p2p-go; then
      echo "capture: beacons with a P2P element $(tshark -r "$VK_CAPTURE" -Y 'wlan.fc.type_subtype == 0x0008 && wifi_p2p.type' 2>/dev/null | wc -l)"
      count_decrypted "$VK_CAPTURE" "wifi direct group key:DIRECT-vk-owner"
    fi
    if [ "$1" = softap ] && run_leg "softap: the DFS leg" softap-dfs; then
      echo "capture: beacons announcing a channel switch $(tshark -r "$VK_CAPTURE" -Y 'wlan.fc.type_subtype == 0x0008 && wlan.tag.number == 37' 2>/dev/null | wc -l)"
    fi
    if [ "$1" = softap ] && run_leg "softap: the 40-MHz leg" softap-ht40; then
      echo "capture: beacons with a secondary channel above $(tshark -r "$VK_CAPTURE" -Y 'wlan.fc.type_subtype == 0x0008 && wlan.ht.info.secchanoffset == 1' 2>/dev/null | wc -l)"
    fi
    if [ "$1" = softap ] && run_leg "softap: the coexistence leg" softap-coex; then
      echo "capture: beacons announcing a channel switch $(tshark -r "$VK_CAPTURE" -Y 'wlan.fc.type_subtype == 0x0008 && (wlan.tag.number == 37 || wlan.tag.number == 60)' 2>/dev/null | wc -l)"
    fi
    exit $rc
  fi
  if [ "$1" = rx ]; then
    # The host-reorder road, then the same replays under full reorder offload, where the target checks.
    rc=0
    "$BUILD/tools/vkhost" rx || rc=$?
    echo
    echo "rx: the full-offload leg"
    "$BUILD/tools/vkhost" rx-offload || rc=$?
    exit $rc
  fi
  exec "$BUILD/tools/vkhost" "$@"
fi
"$BUILD/tools/vkhost" load
echo
echo "ipc: router process, then pong binds a name and ping exchanges 1000 datagrams with it"
bash tools/ipc_two_programs.sh "$BUILD/tools/ipc_router_daemon" "$BUILD/tools/ipc_pingpong" 1000
