#!/usr/bin/env bash
# The Debian package on this machine: build it with cpack, install it with apt, verify the unit,
# record a page with the installed binaries as the package's service user (the service runs its own
# audio server), then purge the package and check nothing of it is left. Needs root; skipped
# otherwise (exit 77). Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
BUILD=$1
SOURCE=$2
if [ "$(id -u)" != 0 ] || ! command -v dpkg >/dev/null; then
  echo "skipped: needs root and dpkg"
  exit 77
fi
if dpkg-query -W -f='${Status}' tolvar 2>/dev/null | grep -q "install ok installed"; then
  echo "skipped: a tolvar package is already installed on this machine"
  exit 77
fi

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pkill -KILL -u tolvar 2>/dev/null || true
  if dpkg-query -W -f='${Status}' tolvar 2>/dev/null | grep -q installed; then
    dpkg --purge tolvar >/dev/null 2>&1 || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$WORK"/*.log; do echo "--- $f"; tail -40 "$f"; done
  exit 1
}
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1
  shift
  for _ in $(seq 1 $((limit * 10))); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# ---- build and install ----
(cd "$WORK" && cpack --config "$BUILD/CPackConfig.cmake" -B "$WORK/pkg" >"$WORK/cpack.log" 2>&1) || fail "cpack"
DEB=$(ls "$WORK"/pkg/tolvar_*.deb)
dpkg-deb -I "$DEB" >"$WORK/control.log"
grep -q "Depends:.*chromium" "$WORK/control.log" || fail "package does not depend on chromium"
grep -q "Depends:.*gstreamer1.0-plugins-ugly" "$WORK/control.log" || fail "package does not depend on the GStreamer plugins"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$DEB" >"$WORK/apt.log" 2>&1 ||
  dpkg -i "$DEB" >>"$WORK/apt.log" 2>&1 || fail "install"
for f in /usr/bin/tolvar /usr/bin/tolvarctl /lib/systemd/system/tolvar.service /etc/tolvar/config.yaml; do
  [ -e "$f" ] || fail "$f not installed"
done
getent passwd tolvar >/dev/null || fail "no tolvar user"
[ "$(stat -c %U:%G:%a /etc/tolvar/config.yaml)" = root:tolvar:640 ] || fail "config.yaml is not 0640 root:tolvar"
[ -d /home/tolvar/tmp ] && [ "$(stat -c %U /home/tolvar/tmp)" = tolvar ] || fail "no staging directory for tolvar"
/usr/bin/tolvar --version | grep -q . || fail "installed tolvar does not run"

# ---- the unit ----
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /lib/systemd/system/tolvar.service >"$WORK/verify.log" 2>&1 || fail "systemd-analyze verify"
  # The unit must be clean of warnings about itself (other units of the machine may warn).
  if grep "tolvar.service" "$WORK/verify.log"; then fail "systemd-analyze reports on tolvar.service"; fi
else
  echo "note: systemd-analyze not found, unit not verified"
fi

# ---- a recording as the service user ----
REDIS_PORT=$(free_port)
redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save "" --appendonly no >"$WORK/redis.log" 2>&1 &
PIDS+=($!)
wait_for 10 redis-cli -p "$REDIS_PORT" ping || fail "redis did not start"
PAGE_PORT=$(free_port)
(cd "$SOURCE/tests/pipeline/source/pages" && exec python3 -m http.server "$PAGE_PORT" --bind 127.0.0.1) >"$WORK/page.log" 2>&1 &
PIDS+=($!)
wait_for 10 curl -sf "http://127.0.0.1:$PAGE_PORT/tone.html" || fail "page server did not start"

# The installed example with this test's Redis: it must parse as it is.
CONF=/var/lib/tolvar/test-config.yaml
sed "s/address: 127.0.0.1:6379/address: 127.0.0.1:$REDIS_PORT/" /etc/tolvar/config.yaml >"$CONF"
# Small job costs: the page job fits on a machine of two cores (the default web cost is four).
printf 'template_port: 0\ncluster_id: pkg\ncpu_cost:\n  web_cpu_cost: 0.1\n  audio_web_cpu_cost: 0.1\n' >>"$CONF"
chown root:tolvar "$CONF"
chmod 0640 "$CONF"
OUT=/var/lib/tolvar/out
install -d -o tolvar -g tolvar "$OUT"
# As the unit runs it: its user, its working directory and TMPDIR, no PULSE_SERVER.
# setpriv execs the service in place (runuser would stay its parent and SIGKILL it 2 s after a SIGTERM).
(cd /var/lib/tolvar && exec setpriv --reuid tolvar --regid tolvar --init-groups env -u PULSE_SERVER TMPDIR=/var/lib/tolvar/tmp \
  /usr/bin/tolvar --config "$CONF") >"$WORK/service.log" 2>&1 &
SERVICE=$!
PIDS+=($SERVICE)
wait_for 30 grep -q "service ready" "$WORK/service.log" || fail "service did not start"
grep -q "audio server started" "$WORK/service.log" || fail "the service did not start its own audio server"

ID=TV_package_$$
/usr/bin/tolvarctl --redis "127.0.0.1:$REDIS_PORT" watch --until-final "$ID" >"$WORK/watch.log" 2>&1 &
WATCH=$!
PIDS+=($WATCH)
wait_for 10 grep -q watching "$WORK/watch.log" || fail "watch did not start"
/usr/bin/tolvarctl --redis "127.0.0.1:$REDIS_PORT" --cluster pkg start --id "$ID" \
  --web "http://127.0.0.1:$PAGE_PORT/tone.html" --file "$OUT/$ID.mp4" >"$WORK/start.log" 2>&1 || fail "start"
wait_for 60 grep -q "$ID ACTIVE" "$WORK/watch.log" || fail "job not active"
sleep 4 # media to record
/usr/bin/tolvarctl --redis "127.0.0.1:$REDIS_PORT" stop "$ID" >"$WORK/stop.log" 2>&1 || fail "stop"
wait_for 60 grep -q "$ID COMPLETE" "$WORK/watch.log" || fail "job not complete"
[ "$(stat -c %U "$OUT/$ID.mp4")" = tolvar ] || fail "recording not written by the service user"
DURATION=$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$OUT/$ID.mp4")
python3 -c "import sys; sys.exit(0 if float('$DURATION') > 2 else 1)" || fail "recording too short: $DURATION"
ffprobe -v error -select_streams a -show_entries stream=codec_name -of csv=p=0 "$OUT/$ID.mp4" | grep -q aac ||
  fail "recording has no audio"
kill -TERM "$SERVICE"
wait_for 60 bash -c "! kill -0 $SERVICE" || fail "service did not stop on SIGTERM"

# ---- purge ----
# The service took everything it started with it, its private audio server included.
# (Zombies do not count: on a machine whose init does not reap, exited orphans stay listed.)
live_of_tolvar() { ps -u tolvar -o stat=,pid=,args= 2>/dev/null | awk '$1 !~ /^Z/'; }
if [ -n "$(live_of_tolvar)" ]; then live_of_tolvar; fail "processes of tolvar left after the service stopped"; fi
dpkg --purge tolvar >"$WORK/purge.log" 2>&1 || fail "purge"
for f in /usr/bin/tolvar /lib/systemd/system/tolvar.service /etc/tolvar /var/lib/tolvar; do
  [ ! -e "$f" ] || fail "$f left after purge"
done
if getent passwd tolvar >/dev/null; then
  # Removing a user fails while processes of it are listed, unreaped zombies included.
  if [ -z "$(ps -u tolvar -o pid= 2>/dev/null)" ]; then fail "tolvar user left after purge"; fi
  echo "note: tolvar user kept by unreaped zombies of its processes; removed by force"
  userdel -f -r tolvar >/dev/null 2>&1 || true
fi
echo "package installed, verified, recorded $DURATION s as tolvar, purged"
