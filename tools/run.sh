#!/usr/bin/env bash
# Starts the sandbox appliance: lighttpd on loopback in the foreground, with the
# admin page and the web API at /webapi/entry. Called by `./dev run`.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage() {
  cat >&2 <<USAGE
usage: ./dev run [options]
  --port N            port to listen on (default 8080)
  --host ADDR         address to listen on (default 127.0.0.1)
  --state DIR         state folder (default: state/ in the checkout)
  --module PATH       module library (default: the build's lib/libwebapi-VELT-Backup-Config.so)
  --build DIR         build folder with bin/ and lib/ (default: build/ in the checkout)
  --upload-limit N    largest upload in bytes (default 67108864)
  --ready-file PATH   write the URL to PATH once the server answers
environment: VELT_ADMIN_PASSWORD sets the password of "admin" when a state is new
USAGE
  exit 2
}

PORT=8080
HOST=127.0.0.1
STATE="$ROOT/state"
BUILD="$ROOT/build"
MODULE=""
UPLOAD_LIMIT=$((64 * 1024 * 1024))
READY_FILE=""
while [ $# -gt 0 ]; do
  case "$1" in
    --port) PORT="${2:?}"; shift 2 ;;
    --host) HOST="${2:?}"; shift 2 ;;
    --state) STATE="${2:?}"; shift 2 ;;
    --module) MODULE="${2:?}"; shift 2 ;;
    --build) BUILD="${2:?}"; shift 2 ;;
    --upload-limit) UPLOAD_LIMIT="${2:?}"; shift 2 ;;
    --ready-file) READY_FILE="${2:?}"; shift 2 ;;
    -h|--help) usage ;;
    *) echo "unknown option: $1" >&2; usage ;;
  esac
done
[[ "$PORT" =~ ^[0-9]+$ ]] && [ "$PORT" -ge 1 ] && [ "$PORT" -le 65535 ] || { echo "bad --port: $PORT" >&2; exit 2; }
[[ "$UPLOAD_LIMIT" =~ ^[0-9]+$ ]] && [ "$UPLOAD_LIMIT" -ge 1 ] || { echo "bad --upload-limit: $UPLOAD_LIMIT" >&2; exit 2; }
[[ "$HOST" =~ ^[0-9A-Za-z.:-]+$ ]] || { echo "bad --host: $HOST" >&2; exit 2; }

[ -d "$BUILD/bin" ] || { echo "no build in $BUILD (build first: ./dev build)" >&2; exit 1; }
mkdir -p "$STATE"
STATE="$(cd "$STATE" && pwd)"
BUILD="$(cd "$BUILD" && pwd)"
MODULE="${MODULE:-$BUILD/lib/libwebapi-VELT-Backup-Config.so}"
MODULE="$(cd "$(dirname "$MODULE")" && pwd)/$(basename "$MODULE")"
ENTRY="$BUILD/bin/velt-entry"
CTL="$BUILD/bin/sandboxctl"
LIGHTTPD="$(command -v lighttpd || echo /usr/sbin/lighttpd)"
for f in "$ENTRY" "$CTL" "$MODULE" "$LIGHTTPD"; do
  [ -e "$f" ] || { echo "missing $f (build first: ./dev build)" >&2; exit 1; }
done
# Paths go into the server's configuration as quoted strings.
for v in "$STATE" "$BUILD" "$MODULE" "$ROOT"; do
  case "$v" in *'"'*|*'\'*|*'$'*) echo "unsupported character in path: $v" >&2; exit 1 ;; esac
done

chmod 700 "$STATE"
mkdir -p -m 700 "$STATE/lighttpd-tmp"
export VELT_SANDBOX_STATE="$STATE"

if [ ! -f "$STATE/sandbox.db" ]; then
  "$CTL" init >/dev/null
fi

# The password exists only in this variable, in the hash file and on the terminal.
NEW_PASSWORD=""
PASSWORD_FROM_ENV=0
if [ ! -s "$STATE/htpasswd" ]; then
  if [ -n "${VELT_ADMIN_PASSWORD:-}" ]; then
    NEW_PASSWORD="$VELT_ADMIN_PASSWORD"
    PASSWORD_FROM_ENV=1
  else
    NEW_PASSWORD="$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')"
  fi
  printf '%s\n' "$NEW_PASSWORD" | "$CTL" passwd admin
fi
unset VELT_ADMIN_PASSWORD

fill() {
  local text="$1"
  # First, so that extra configuration may use the names below too.
  text="${text//@EXTRA@/${VELT_LIGHTTPD_EXTRA:-}}"
  text="${text//@HOST@/$HOST}"
  text="${text//@PORT@/$PORT}"
  text="${text//@STATE@/$STATE}"
  text="${text//@DOCROOT@/$ROOT/web}"
  text="${text//@ENTRY@/$ENTRY}"
  text="${text//@MODULE@/$MODULE}"
  text="${text//@UPLOAD_LIMIT@/$UPLOAD_LIMIT}"
  text="${text//@MAX_REQUEST_KB@/$((UPLOAD_LIMIT / 1024 + 2048))}"
  printf '%s\n' "$text"
}
CONF="$STATE/lighttpd.conf"
fill "$(cat "$ROOT/tools/lighttpd/lighttpd.conf.in")" >"$CONF.new"
mv "$CONF.new" "$CONF"
"$LIGHTTPD" -tt -f "$CONF" >/dev/null

case "$HOST" in *:*) URL="http://[$HOST]:$PORT/" ;; *) URL="http://$HOST:$PORT/" ;; esac
PROBE_HOST="$HOST"
[ "$HOST" = "0.0.0.0" ] && PROBE_HOST=127.0.0.1
[ "$HOST" = "::" ] && PROBE_HOST=::1
case "$PROBE_HOST" in *:*) PROBE="http://[$PROBE_HOST]:$PORT/" ;; *) PROBE="http://$PROBE_HOST:$PORT/" ;; esac

# What this start adds to the server log is what explains a failed start.
LOG_START=$(($(stat -c %s "$STATE/lighttpd-error.log" 2>/dev/null || echo 0) + 1))
# CGI programs inherit the server's standard error: the module's log lines
# (copied there by the entry's LOG_PERROR) join the server's log.
"$LIGHTTPD" -D -f "$CONF" 2>>"$STATE/lighttpd-error.log" &
SERVER=$!
stop() {
  trap - INT TERM EXIT
  kill "$SERVER" 2>/dev/null || true
  wait "$SERVER" 2>/dev/null || true
  [ -n "$READY_FILE" ] && rm -f "$READY_FILE"
}
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM
trap stop EXIT

# True when our own server holds the listening socket of $PORT: an answer from
# another program on that port must not pass for ours.
owns_port() {
  local hex inode fd
  hex="$(printf '%04X' "$PORT")"
  for inode in $(awk -v p=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { print $10 }' \
                   /proc/net/tcp /proc/net/tcp6 2>/dev/null); do
    for fd in /proc/"$SERVER"/fd/*; do
      [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$inode]" ] && return 0
    done
  done
  return 1
}

# Ready once our server answers at all (401 without a login).
ready=0
for _ in $(seq 1 150); do
  if ! kill -0 "$SERVER" 2>/dev/null; then break; fi
  code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "$PROBE" || true)"
  if [ "$code" != "000" ] && [ -n "$code" ] && owns_port; then ready=1; break; fi
  sleep 0.1
done
if [ "$ready" -ne 1 ]; then
  kill "$SERVER" 2>/dev/null || true
  wait "$SERVER" 2>/dev/null || true
  lines="$(tail -c +"$LOG_START" "$STATE/lighttpd-error.log" 2>/dev/null | tail -n 5)"
  echo "the sandbox appliance did not start: its web server could not serve $URL" >&2
  if printf '%s' "$lines" | grep -qi 'bind\|address'; then
    echo "  port $PORT on $HOST is in use by another program, or $HOST is not an address of this machine" >&2
    echo "  (choose another with --port N or --host ADDR)" >&2
  fi
  [ -n "$lines" ] && printf '  server log (%s):\n%s\n' "$STATE/lighttpd-error.log" "$(printf '%s\n' "$lines" | sed 's/^/    /')" >&2
  exit 1
fi

echo "sandbox appliance at $URL"
echo "  login:    admin"
if [ -n "$NEW_PASSWORD" ] && [ "$PASSWORD_FROM_ENV" -eq 0 ]; then
  echo "  password: $NEW_PASSWORD   (shown only now; stored only hashed)"
elif [ -n "$NEW_PASSWORD" ]; then
  echo "  password: the one given in VELT_ADMIN_PASSWORD"
else
  echo "  password: as set before (a new one: $CTL passwd admin, with VELT_SANDBOX_STATE=$STATE)"
fi
echo "  state:    $STATE (server log: $STATE/lighttpd-error.log)"
echo "press Ctrl-C to stop"
NEW_PASSWORD=""
if [ -n "$READY_FILE" ]; then
  printf '%s\n' "$URL" >"$READY_FILE.new" && mv "$READY_FILE.new" "$READY_FILE"
fi

set +e
wait "$SERVER"
rc=$?
trap - EXIT
[ -n "$READY_FILE" ] && rm -f "$READY_FILE"
exit $rc
