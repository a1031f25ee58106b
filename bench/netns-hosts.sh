#!/usr/bin/env bash
# Makes (up) or removes (down) the caller and the three hosts of files.R's three-host round as
# network namespaces: <id>c and <id>h1 .. <id>h3, each host on a veth pair of its own to the
# caller, 10.78.<host>.1 at the caller's end and 10.78.<host>.2 in the host. Needs root.
#
#   bash netns-hosts.sh up|down id
set -eu
action=$1
id=$2
if [ "$action" = down ]; then
  for ns in c h1 h2 h3; do ip netns del "$id$ns" 2>/dev/null || true; done
  exit 0
fi
ip netns add "${id}c"
ip -n "${id}c" link set lo up
for h in 1 2 3; do
  host="${id}h$h"
  ip netns add "$host"
  ip -n "${id}c" link add "$host" type veth peer name eth0 netns "$host"
  ip -n "${id}c" addr add "10.78.$h.1/24" dev "$host"
  ip -n "${id}c" link set "$host" up
  ip -n "$host" addr add "10.78.$h.2/24" dev eth0
  ip -n "$host" link set eth0 up
  ip -n "$host" link set lo up
done
