#!/usr/bin/env bash
# Runs one node against a stand-in central server on this machine:
#   starts velmora-central on loopback (unless one already serves the root),
#   adds the account (once), enrols the node (once), and runs `velmora console`
#   in the foreground. Ctrl+\ stops the node; the central server started here
#   stops with it.
#
# Usage: scripts/run-local.sh [BUILD_DIR]          (default: build)
# Environment:
#   VELMORA_LOCAL_STATE  state folder (default: $XDG_STATE_HOME/velmora-local,
#                        i.e. ~/.local/state/velmora-local); holds central/ and node/
#   VELMORA_LOCAL_EMAIL  account e-mail      (default: me@example.com)
#   VELMORA_LOCAL_PASSWORD account password  (default: local-password)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-build}"
case "$build" in /*) ;; *) build="$here/$build" ;; esac
for program in velmora velmora-central velmora-enrol velmora-reg; do
    if [[ ! -x "$build/$program" ]]; then
        echo "run-local: $build/$program is missing; build first (cmake --build $build)" >&2
        exit 1
    fi
done

state="${VELMORA_LOCAL_STATE:-${XDG_STATE_HOME:-$HOME/.local/state}/velmora-local}"
email="${VELMORA_LOCAL_EMAIL:-me@example.com}"
password="${VELMORA_LOCAL_PASSWORD:-local-password}"
central_root="$state/central"
node_root="$state/node"
mkdir -p "$central_root" "$node_root"
chmod 700 "$state" "$central_root" "$node_root"

central() { "$build/velmora-central" --root "$central_root" "$@"; }
reg() { "$build/velmora-reg" --root "$node_root" "$@"; }

server_pid=""
stop_server() {
    if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
        echo "run-local: stopping the central server"
        kill -TERM "$server_pid" 2>/dev/null || true
        for _ in $(seq 1 100); do
            kill -0 "$server_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    server_pid=""
}
trap stop_server EXIT
# The node takes Ctrl+\ and Ctrl+C itself; the script only waits for it.
# (A trap with a command, not '', so that the node does not inherit an ignore.)
trap ':' INT QUIT

# The account (kept when it exists).
if ! central account list 2>/dev/null | grep -qiF -- "$email"; then
    central account add "$email" --password "$password" >/dev/null
    echo "run-local: account $email added"
fi

# The server, unless one already serves this root.
if central status >/dev/null 2>&1; then
    echo "run-local: the central server of $central_root is already running"
else
    # Its own session, so that Ctrl+\ in this terminal does not reach it.
    setsid "$build/velmora-central" --root "$central_root" serve --quiet --ca-dir "$here/docs/dev-ca" \
        </dev/null >>"$central_root/serve.out" 2>&1 &
    server_pid=$!
    for _ in $(seq 1 100); do
        if central status >/dev/null 2>&1; then break; fi
        if ! kill -0 "$server_pid" 2>/dev/null; then
            echo "run-local: the central server did not start; see $central_root/serve.out" >&2
            exit 1
        fi
        sleep 0.1
    done
    central status >/dev/null 2>&1 || { echo "run-local: the central server did not answer" >&2; exit 1; }
    echo "run-local: central server up (root $central_root)"
fi

# The node: its own machine identifier and an identity (enrolled once).
if ! reg query machine_id >/dev/null 2>&1; then
    reg add machine_id -t SZ -d "local-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')" >/dev/null
fi
users="$(reg query users --raw 2>/dev/null || true)"
if [[ "$users" != *"$email"* || "$users" != *"BEGIN CERTIFICATE"* ]]; then
    "$build/velmora-enrol" --root "$node_root" --email "$email" --password "$password"
fi

echo "run-local: node root $node_root; Ctrl+\\ stops the node"
status=0
VELMORA_ROOT="$node_root" "$build/velmora" console </dev/null || status=$?
echo "run-local: node stopped (exit $status)"
exit "$status"
