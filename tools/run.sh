#!/usr/bin/env bash
# Starts the sandbox appliance: haproxy on the public port in front of lighttpd,
# which serves the admin page and the web API at /webapi/entry; in the
# foreground. Called by `./dev run`.
set -euo pipefail
# Everything the appliance writes (state, logs, password file, uploads, the
# server's temporary files) is the owner's alone, whatever the caller's umask.
umask 077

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
  --insecure-http     serve plain HTTP on an address other than loopback (default: HTTPS there)
  --login-tries N     wrong passwords in a row for one account that pause its logins
                      from a client address (default 5)
  --login-pause S     seconds of the first pause; each next one doubles, up to an hour (default 60)
  --address-connections N
                      connections one client address may hold at once (default: an eighth of all)
  --request-time S    seconds a request's headers may take, and then a body with a login, up to 12 KiB (default 10)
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
INSECURE_HTTP=0
LOGIN_TRIES=5
LOGIN_PAUSE=60
PER_ADDRESS=""
REQUEST_TIME=10
while [ $# -gt 0 ]; do
  case "$1" in
    --port) PORT="${2:?}"; shift 2 ;;
    --host) HOST="${2:?}"; shift 2 ;;
    --state) STATE="${2:?}"; shift 2 ;;
    --module) MODULE="${2:?}"; shift 2 ;;
    --build) BUILD="${2:?}"; shift 2 ;;
    --upload-limit) UPLOAD_LIMIT="${2:?}"; shift 2 ;;
    --ready-file) READY_FILE="${2:?}"; shift 2 ;;
    --insecure-http) INSECURE_HTTP=1; shift ;;
    --login-tries) LOGIN_TRIES="${2:?}"; shift 2 ;;
    --login-pause) LOGIN_PAUSE="${2:?}"; shift 2 ;;
    --address-connections) PER_ADDRESS="${2:?}"; shift 2 ;;
    --request-time) REQUEST_TIME="${2:?}"; shift 2 ;;
    -h|--help) usage ;;
    *) echo "unknown option: $1" >&2; usage ;;
  esac
done
[[ "$PORT" =~ ^[0-9]+$ ]] && [ "$PORT" -ge 1 ] && [ "$PORT" -le 65535 ] || { echo "bad --port: $PORT" >&2; exit 2; }
[[ "$UPLOAD_LIMIT" =~ ^[0-9]+$ ]] && [ "$UPLOAD_LIMIT" -ge 1 ] || { echo "bad --upload-limit: $UPLOAD_LIMIT" >&2; exit 2; }
[[ "$HOST" =~ ^[0-9A-Za-z.:-]+$ ]] || { echo "bad --host: $HOST" >&2; exit 2; }
[[ "$LOGIN_TRIES" =~ ^[0-9]+$ ]] && [ "$LOGIN_TRIES" -ge 1 ] && [ "$LOGIN_TRIES" -le 1000 ] || { echo "bad --login-tries: $LOGIN_TRIES" >&2; exit 2; }
[[ "$LOGIN_PAUSE" =~ ^[0-9]+$ ]] && [ "$LOGIN_PAUSE" -ge 1 ] && [ "$LOGIN_PAUSE" -le 86400 ] || { echo "bad --login-pause: $LOGIN_PAUSE" >&2; exit 2; }
[ -z "$PER_ADDRESS" ] || { [[ "$PER_ADDRESS" =~ ^[0-9]+$ ]] && [ "$PER_ADDRESS" -ge 1 ]; } || { echo "bad --address-connections: $PER_ADDRESS" >&2; exit 2; }
[[ "$REQUEST_TIME" =~ ^[0-9]+$ ]] && [ "$REQUEST_TIME" -ge 1 ] && [ "$REQUEST_TIME" -le 3600 ] || { echo "bad --request-time: $REQUEST_TIME" >&2; exit 2; }
LOGIN_MAX_PAUSE=$(( LOGIN_PAUSE > 3600 ? LOGIN_PAUSE : 3600 ))

# Off loopback the password crosses a network: HTTPS only, unless told otherwise.
TLS=0
case "$HOST" in
  127.*|::1|localhost) ;;
  *) [ "$INSECURE_HTTP" -eq 1 ] || TLS=1 ;;
esac

[ -d "$BUILD/bin" ] || { echo "no build in $BUILD (build first: ./dev build)" >&2; exit 1; }
mkdir -p "$STATE"
STATE="$(cd "$STATE" && pwd)"
BUILD="$(cd "$BUILD" && pwd)"
MODULE="${MODULE:-$BUILD/lib/libwebapi-VELT-Backup-Config.so}"
MODULE="$(cd "$(dirname "$MODULE")" && pwd)/$(basename "$MODULE")"
ENTRY="$BUILD/bin/velt-entry"
CTL="$BUILD/bin/sandboxctl"
LIGHTTPD="$(command -v lighttpd || echo /usr/sbin/lighttpd)"
HAPROXY="$(command -v haproxy || echo /usr/sbin/haproxy)"
for f in "$ENTRY" "$CTL" "$MODULE" "$LIGHTTPD" "$HAPROXY"; do
  [ -e "$f" ] || { echo "missing $f (build first: ./dev build)" >&2; exit 1; }
done
# Paths go into the server's configuration as quoted strings.
for v in "$STATE" "$BUILD" "$MODULE" "$ROOT"; do
  case "$v" in *'"'*|*'\'*|*'$'*) echo "unsupported character in path: $v" >&2; exit 1 ;; esac
done

# One appliance per state: the first to hold the lock on this file serves it,
# and any other start refuses before it changes anything of the state. The
# lock is this script's alone (no process it starts inherits it), so it goes
# when this script ends, however it ends; the file stays, as removing it could
# let two starts each lock a file of their own.
LOCK_FILE="$STATE/appliance.lock"
case "$HOST" in *:*) ADDRESS="[$HOST]:$PORT" ;; *) ADDRESS="$HOST:$PORT" ;; esac
exec {LOCK_FD}>>"$LOCK_FILE"
if ! flock -n "$LOCK_FD"; then
  holder="$(head -c 200 "$LOCK_FILE" 2>/dev/null | head -n 1)"
  echo "$STATE is served by a running appliance already (${holder:-its pid and address unknown}); stop it first, or start on another folder (--state DIR)" >&2
  exit 1
fi
printf 'pid %s, at %s\n' "$$" "$ADDRESS" >"$LOCK_FILE"

# Every connection holds a descriptor: as many as the hard limit allows (up to
# 32768) so that thousands of idle or slow clients leave room for the others;
# half of them for connections, the rest for the entries' sockets and files. The
# entry's backend, which the server starts, and its requests inherit it.
FD_LIMIT="$(ulimit -Hn)"
if [ "$FD_LIMIT" = unlimited ] || [ "$FD_LIMIT" -gt 32768 ]; then FD_LIMIT=32768; fi
ulimit -n "$FD_LIMIT" 2>/dev/null || FD_LIMIT="$(ulimit -n)"
MAX_CONNECTIONS=$((FD_LIMIT / 2))
# haproxy holds two descriptors for a connection passed on (client and
# lighttpd), and a few of its own.
PROXY_CONNECTIONS=$(((FD_LIMIT - 64) / 2))
[ -n "$PER_ADDRESS" ] || PER_ADDRESS=$(( PROXY_CONNECTIONS / 8 > 1 ? PROXY_CONNECTIONS / 8 : 1 ))
# An eighth of them is kept for addresses with a proven login (haproxy.cfg.in).
OPEN_CONNECTIONS=$(( PROXY_CONNECTIONS - (PROXY_CONNECTIONS / 8 > 1 ? PROXY_CONNECTIONS / 8 : 1) ))
# lighttpd's sockets are in the state, which only the owner enters: no other
# user can reach lighttpd past haproxy's limits, or claim any address in a
# PROXY header of their own.
LIGHTTPD_SOCKET="$STATE/lighttpd.sock"
LIGHTTPD_RAW_SOCKET="$STATE/as-sent.sock"
[ ${#LIGHTTPD_SOCKET} -lt 108 ] ||
  { echo "state folder path too long for a socket in it (at most 92 characters): $STATE" >&2; exit 1; }

chmod 700 "$STATE"
# A state made under a looser umask before is closed up too.
for f in sandbox.db sandbox.db-wal sandbox.db-shm htpasswd lighttpd-error.log lighttpd.conf haproxy.cfg appliance.lock \
         haproxy-errors appliance.json login-throttle.lua task-readers.lock journal-on faults-planned admin-password-unshown \
         tls uploads restore_sessions restore_indexes lighttpd-tmp; do
  [ -e "$STATE/$f" ] && chmod -R go= "$STATE/$f"
done
mkdir -p -m 700 "$STATE/lighttpd-tmp"
export VELT_SANDBOX_STATE="$STATE"

if [ ! -f "$STATE/sandbox.db" ]; then
  "$CTL" init >/dev/null
elif ! reason="$("$CTL" check 2>&1)"; then
  echo "$STATE holds a state that cannot serve: ${reason#sandboxctl check: }" >&2
  echo "  start on another folder (--state DIR), or move this one away to begin anew" >&2
  exit 1
fi
# The versions the page names beside a newer file's; without them it names none.
"$CTL" config facts 2>>"$STATE/lighttpd-error.log" ||
  echo "cannot write $STATE/appliance.json; see $STATE/lighttpd-error.log" >&2
# What a previous run left behind (dead export workers' folders, stale exports
# and sessions) goes now; what it removed is kept in the server log.
"$CTL" reclaim >>"$STATE/lighttpd-error.log" 2>&1 || echo "reclaiming failed; see $STATE/lighttpd-error.log" >&2
# Request bodies a killed server left in its temporary folder go too, unless a
# server of this state still runs (its requests may be reading them).
if grep -qszxF -- "$STATE/lighttpd.conf" /proc/[0-9]*/cmdline; then
  echo "$(date '+%F %T'): a web server of this state still runs; its temporary folder is kept" \
    >>"$STATE/lighttpd-error.log"
else
  find "$STATE/lighttpd-tmp" -mindepth 1 -delete 2>>"$STATE/lighttpd-error.log" ||
    echo "cannot empty $STATE/lighttpd-tmp; see $STATE/lighttpd-error.log" >&2
fi

# The password exists only in this variable, in the hash file and on the terminal.
# Until a start that serves has shown it, the marker stays, and every start
# makes and shows a new one: a start that failed never locks the owner out.
NEW_PASSWORD=""
PASSWORD_FROM_ENV=0
UNSHOWN="$STATE/admin-password-unshown"
if [ ! -s "$STATE/htpasswd" ] || [ -e "$UNSHOWN" ]; then
  : >"$UNSHOWN"
  if [ -n "${VELT_ADMIN_PASSWORD:-}" ]; then
    NEW_PASSWORD="$VELT_ADMIN_PASSWORD"
    PASSWORD_FROM_ENV=1
  else
    NEW_PASSWORD="$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')"
  fi
  printf '%s\n' "$NEW_PASSWORD" | "$CTL" passwd admin
fi
unset VELT_ADMIN_PASSWORD

# A self-signed certificate, made once per state folder; its fingerprint is
# printed at every start so that a person can check what a browser shows.
TLS_BIND=""
SEND_PROXY="send-proxy-v2"
FINGERPRINT=""
if [ "$TLS" -eq 1 ]; then
  command -v openssl >/dev/null || { echo "openssl is needed for HTTPS (or use --insecure-http)" >&2; exit 1; }
  TLS_DIR="$STATE/tls"
  if [ ! -s "$TLS_DIR/key.pem" ] || [ ! -s "$TLS_DIR/cert.pem" ]; then
    mkdir -p -m 700 "$TLS_DIR"
    SAN="DNS:localhost,IP:127.0.0.1"
    case "$HOST" in
      0.0.0.0|::) ;;
      *[!0-9.]*) [[ "$HOST" == *:* ]] && SAN="$SAN,IP:$HOST" || SAN="$SAN,DNS:$HOST" ;;
      *) SAN="$SAN,IP:$HOST" ;;
    esac
    if ! (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
            -days 825 -subj "/CN=VELT sandbox appliance" -addext "subjectAltName=$SAN" \
            -keyout "$TLS_DIR/key.pem.new" -out "$TLS_DIR/cert.pem.new" 2>"$TLS_DIR/openssl.log"); then
      echo "cannot make a certificate:" >&2; cat "$TLS_DIR/openssl.log" >&2; exit 1
    fi
    chmod 600 "$TLS_DIR/key.pem.new"
    mv "$TLS_DIR/key.pem.new" "$TLS_DIR/key.pem"
    mv "$TLS_DIR/cert.pem.new" "$TLS_DIR/cert.pem"
    rm -f "$TLS_DIR/openssl.log"
  fi
  chmod 600 "$TLS_DIR/key.pem"
  FINGERPRINT="$(openssl x509 -in "$TLS_DIR/cert.pem" -noout -fingerprint -sha256 | sed 's/^[^=]*=//')"
  # haproxy ends TLS (so that its limits see the requests), with the same
  # certificate and key in the one file it reads.
  cat "$TLS_DIR/cert.pem" "$TLS_DIR/key.pem" >"$TLS_DIR/haproxy.pem.new"
  chmod 600 "$TLS_DIR/haproxy.pem.new"
  mv "$TLS_DIR/haproxy.pem.new" "$TLS_DIR/haproxy.pem"
  TLS_BIND="ssl crt $TLS_DIR/haproxy.pem alpn http/1.1"
  SEND_PROXY="send-proxy-v2-ssl"
fi

# The throttle's key for digests of known-good logins: new at every start.
TAG_KEY="$(head -c 24 /dev/urandom | base64 | tr -d '+/=')"
# The page's content security policy, written once for both servers: it goes
# into haproxy's rules and answers and into lighttpd's answer script.
CSP="$(cat "$ROOT/tools/content-security-policy.txt")"
# It is written into quoted strings of both, and into one header line.
case "$CSP" in
  ''|*'"'*|*'\'*|*'$'*|*'&'*|*$'\r'*|*$'\n'*) echo "tools/content-security-policy.txt: not a policy of one line: $CSP" >&2; exit 1 ;;
esac

fill() {
  local text="$1"
  # First, so that extra configuration may use the names below too.
  text="${text//@EXTRA@/${VELT_LIGHTTPD_EXTRA:-}}"
  text="${text//@TLS_BIND@/$TLS_BIND}"
  text="${text//@SEND_PROXY@/$SEND_PROXY}"
  text="${text//@BIND@/$BIND}"
  text="${text//@LIGHTTPD_SOCKET@/$LIGHTTPD_SOCKET}"
  text="${text//@LIGHTTPD_RAW_SOCKET@/$LIGHTTPD_RAW_SOCKET}"
  text="${text//@PROXY_CONNECTIONS@/$PROXY_CONNECTIONS}"
  text="${text//@PER_ADDRESS@/$PER_ADDRESS}"
  text="${text//@OPEN_CONNECTIONS@/$OPEN_CONNECTIONS}"
  text="${text//@THREADS@/$THREADS}"
  text="${text//@REQUEST_SECONDS@/$REQUEST_TIME}"
  text="${text//@HOST@/$HOST}"
  text="${text//@PORT@/$PORT}"
  text="${text//@STATE@/$STATE}"
  text="${text//@DOCROOT@/$ROOT/web}"
  text="${text//@ENTRY@/$ENTRY}"
  text="${text//@MODULE@/$MODULE}"
  text="${text//@MAX_FDS@/$FD_LIMIT}"
  text="${text//@MAX_CONNECTIONS@/$MAX_CONNECTIONS}"
  text="${text//@UPLOAD_LIMIT@/$UPLOAD_LIMIT}"
  text="${text//@MAX_REQUEST_KB@/$((UPLOAD_LIMIT / 1024 + 2048))}"
  text="${text//@TRIES@/$LOGIN_TRIES}"
  text="${text//@PAUSE@/$LOGIN_PAUSE}"
  text="${text//@MAX_PAUSE@/$LOGIN_MAX_PAUSE}"
  text="${text//@TAG_KEY@/$TAG_KEY}"
  text="${text//@CSP@/"$CSP"}"
  printf '%s\n' "$text"
}
case "$HOST" in *:*) BIND="ipv6@$HOST:$PORT" ;; *) BIND="$HOST:$PORT" ;; esac
THREADS="$(nproc 2>/dev/null || echo 1)"
[ "$THREADS" -le 4 ] || THREADS=4
CONF="$STATE/lighttpd.conf"
fill "$(cat "$ROOT/tools/lighttpd/lighttpd.conf.in")" >"$CONF.new"
mv "$CONF.new" "$CONF"
(umask 077 && fill "$(cat "$ROOT/tools/lighttpd/login-throttle.lua")" >"$STATE/login-throttle.lua.new")
chmod 600 "$STATE/login-throttle.lua.new"
mv "$STATE/login-throttle.lua.new" "$STATE/login-throttle.lua"
(umask 077 && fill "$(cat "$ROOT/tools/lighttpd/answer-headers.lua")" >"$STATE/answer-headers.lua.new")
mv "$STATE/answer-headers.lua.new" "$STATE/answer-headers.lua"
"$LIGHTTPD" -tt -f "$CONF" >/dev/null
# haproxy's own answers, whole responses with the policy headers, for the
# statuses whose text haproxy takes from a file (haproxy.cfg.in).
mkdir -p -m 700 "$STATE/haproxy-errors"
for answer in "500 Internal Server Error" "502 Bad Gateway" "503 Service Unavailable" \
              "504 Gateway Timeout"; do
  body="$answer"$'\n'
  text="$(fill "$(cat "$ROOT/tools/haproxy/error-answer.http.in")")"
  text="${text//@STATUS@ @REASON@/$answer}"
  text="${text//@LENGTH@/${#body}}"
  # Whole HTTP responses: every line ends in CR LF, the body as it is.
  printf '%s\n' "$text" | sed '$!s/$/\r/' >"$STATE/haproxy-errors/${answer%% *}.http"
done
PROXY_CONF="$STATE/haproxy.cfg"
fill "$(cat "$ROOT/tools/haproxy/haproxy.cfg.in")" >"$PROXY_CONF.new"
mv "$PROXY_CONF.new" "$PROXY_CONF"
cp "$ROOT/tools/haproxy/request-whole.lua" "$STATE/request-whole.lua.new"
chmod 600 "$STATE/request-whole.lua.new"
mv "$STATE/request-whole.lua.new" "$STATE/request-whole.lua"
if ! out="$("$HAPROXY" -c -f "$PROXY_CONF" 2>&1)"; then
  printf '%s\n' "$out" >&2
  exit 1
fi

SCHEME=http
PROBE_OPTS=()
# The readiness probe sends no password, so it need not check the certificate.
[ "$TLS" -eq 1 ] && { SCHEME=https; PROBE_OPTS=(--insecure); }
case "$HOST" in *:*) URL="$SCHEME://[$HOST]:$PORT/" ;; *) URL="$SCHEME://$HOST:$PORT/" ;; esac
PROBE_HOST="$HOST"
[ "$HOST" = "0.0.0.0" ] && PROBE_HOST=127.0.0.1
[ "$HOST" = "::" ] && PROBE_HOST=::1
case "$PROBE_HOST" in *:*) PROBE="$SCHEME://[$PROBE_HOST]:$PORT/" ;; *) PROBE="$SCHEME://$PROBE_HOST:$PORT/" ;; esac

# What this start adds to the server log is what explains a failed start.
LOG_START=$(($(stat -c %s "$STATE/lighttpd-error.log" 2>/dev/null || echo 0) + 1))
# The entry's template, lighttpd's SCGI backend, is started by lighttpd, and
# started again by it when it ends (docs/entry.md).
# lighttpd names the socket of its first (and only) backend process "-0".
SOCKET="$STATE/entry.sock-0"
# The server and everything it starts (the template, the requests, their
# export workers) lead or join one process group, and haproxy another:
# stopping ends them all, even those whose parent has ended.
SERVER=""
PROXY=""
# The template and its requests inherit the server's standard error: the
# module's log lines (copied there by the entry's log) join the server's log. The server ends
# with this script even when it is killed outright.
# haproxy runs in the foreground (-db), a group of its own, and ends with this
# script too. tools/supervise.sh starts them, and again when they end or hang.
. "$ROOT/tools/supervise.sh"
start_server
start_proxy

# The live (not zombie) processes of the appliance: those of its two process
# groups, and entry processes of this state that left them (a restore runner
# leads a session of its own).
members() {
  local stat line pid comm
  for stat in /proc/[0-9]*/stat; do
    { read -r line <"$stat"; } 2>/dev/null || continue
    set -- ${line##*) }  # state, ppid, process group, ...
    [ "$1" != Z ] || continue
    pid="${stat#/proc/}"
    pid="${pid%/stat}"
    if [[ " $SERVER_GROUPS " == *" $3 "* ]]; then
      printf '%s\n' "$pid"
    elif { read -r comm <"/proc/$pid/comm"; } 2>/dev/null && [ "$comm" = velt-entry ] &&
         tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "VELT_SANDBOX_STATE=$STATE"; then
      printf '%s\n' "$pid"
    fi
  done
}
# Ends every process of the appliance: asked first, then after 5 s forced, so
# that none opens the state after this script has ended.
end_all() {
  local groups=() g left
  for g in $SERVER_GROUPS; do groups+=("-$g"); done
  [ ${#groups[@]} -gt 0 ] || return 0
  kill -TERM -- "${groups[@]}" 2>/dev/null || true
  left="$(members)"
  [ -z "$left" ] || kill -TERM $left 2>/dev/null || true
  wait $PROXY $SERVER 2>/dev/null || true
  for signal in TERM KILL; do
    for _ in $(seq 1 50); do
      left="$(members)"
      [ -z "$left" ] && break
      sleep 0.1
    done
    [ -z "$left" ] && break
    [ "$signal" = KILL ] || kill -KILL -- "${groups[@]}" $left 2>/dev/null || true
  done
  rm -f "$SOCKET" "$LIGHTTPD_SOCKET" "$LIGHTTPD_RAW_SOCKET" "$HEALTH_SOCKET" "$RUN_RECORD"
}
stop() {
  trap - INT TERM HUP EXIT
  [ -z "$TIMER" ] || kill "$TIMER" 2>/dev/null || true
  end_all
  [ -n "$READY_FILE" ] && rm -f "$READY_FILE"
}
RUN_RECORD=""
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM
trap 'stop; exit 129' HUP
trap stop EXIT

# True when our own haproxy holds the listening socket of $PORT: an answer from
# another program on that port must not pass for ours.
owns_port() {
  local hex inode fd
  hex="$(printf '%04X' "$PORT")"
  for inode in $(awk -v p=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { print $10 }' \
                   /proc/net/tcp /proc/net/tcp6 2>/dev/null); do
    for fd in /proc/"$PROXY"/fd/*; do
      [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$inode]" ] && return 0
    done
  done
  return 1
}

# Ready once lighttpd answers through our haproxy at all (401 without a
# login; before lighttpd listens, haproxy closes the connection).
ready=0
for _ in $(seq 1 150); do
  if ! kill -0 "$SERVER" 2>/dev/null || ! kill -0 "$PROXY" 2>/dev/null; then break; fi
  code="$(curl -s "${PROBE_OPTS[@]}" -o /dev/null -w '%{http_code}' --max-time 1 "$PROBE" || true)"
  if [ "$code" != "000" ] && [ -n "$code" ] && owns_port; then
    ready=1
    break
  fi
  sleep 0.1
done
if [ "$ready" -ne 1 ]; then
  end_all
  lines="$(tail -c +"$LOG_START" "$STATE/lighttpd-error.log" 2>/dev/null | tail -n 5)"
  echo "the sandbox appliance did not start: its web server could not serve $URL" >&2
  if printf '%s' "$lines" | grep -qi 'already in use'; then
    echo "  port $PORT on $HOST is in use by another program (choose another with --port N)" >&2
  elif printf '%s' "$lines" | grep -qi 'assign requested address'; then
    echo "  $HOST is not an address of this machine (choose another with --host ADDR)" >&2
  elif printf '%s' "$lines" | grep -qi 'bind'; then
    echo "  the server could not listen on port $PORT of $HOST (choose another with --port N or --host ADDR)" >&2
  fi
  [ -n "$lines" ] && printf '  server log (%s):\n%s\n' "$STATE/lighttpd-error.log" "$(printf '%s\n' "$lines" | sed 's/^/    /')" >&2
  [ -e "$UNSHOWN" ] && echo "  the new password was not shown: the next start makes and shows another" >&2
  exit 1
fi

# The tools (sandboxctl, velt-call) follow this state while it is the only
# appliance that runs: a record of this script (pid, start time) and its state.
RUN_DIR="${VELT_RUN_DIR:-${XDG_RUNTIME_DIR:+$XDG_RUNTIME_DIR/velt-sandbox}}"
RUN_DIR="${RUN_DIR:-/tmp/velt-sandbox-$(id -u)}"
if mkdir -p -m 700 "$RUN_DIR" 2>/dev/null && [ "$(stat -c '%u %a' "$RUN_DIR")" = "$(id -u) 700" ]; then
  # Records of appliances that ended without removing theirs (killed outright).
  for record in "$RUN_DIR"/*; do
    [ -f "$record" ] || continue
    { read -r started <"$record"; } 2>/dev/null || continue
    now=""
    if { read -r line <"/proc/${record##*/}/stat"; } 2>/dev/null; then
      read -r -a fields <<<"${line##*) }"
      now="${fields[19]}"
    fi
    [ "$now" = "$started" ] || rm -f "$record"
  done
  read -r line </proc/$$/stat
  read -r -a fields <<<"${line##*) }"
  RUN_RECORD="$RUN_DIR/$$"
  printf '%s\n%s\n' "${fields[19]}" "$STATE" >"$RUN_RECORD"
else
  echo "  warning: $RUN_DIR is not this user's alone: the tools will not find this appliance" >&2
fi

echo "sandbox appliance at $URL"
[ -n "$FINGERPRINT" ] && echo "  certificate SHA-256 fingerprint: $FINGERPRINT (self-signed: $STATE/tls/cert.pem)"
if [ "$TLS" -eq 0 ] && [ "$INSECURE_HTTP" -eq 1 ]; then
  echo "  warning: plain HTTP on $HOST: the password crosses the network in clear text"
fi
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
rm -f "$UNSHOWN"
if [ -n "$READY_FILE" ]; then
  printf '%s\n' "$URL" >"$READY_FILE.new" && mv "$READY_FILE.new" "$READY_FILE"
fi

set +e
supervise
