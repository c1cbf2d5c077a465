# shellcheck shell=bash
# Keeps the appliance's two servers running; sourced by tools/run.sh, whose
# variables it uses (STATE, CONF, PROXY_CONF, the sockets, SERVER, PROXY).
# docs/reliability.md gives its bounds.
#
# A server that ends is started again at once; one that ended within
# QUICK_END seconds of its start is taken for a crash loop and waits 1 s,
# then 2, 4 ... up to MAX_BACKOFF s before each next start. Every second
# each server is asked through a socket of the state (lighttpd for its front
# page, haproxy for its health frontend); one that has not answered CHECKS
# checks in a row, each bounded by CHECK_TIME s, is killed and started again.
# The entry's backend is lighttpd's to restart (docs/entry.md): a keeper
# that is stopped is killed so that lighttpd starts another, and a lighttpd
# with no backend listening for BACKEND_CHECKS checks is started again.

QUICK_END=3
MAX_BACKOFF=30
CHECKS=3
CHECK_TIME=1
BACKEND_CHECKS=5
HEALTH_SOCKET="$STATE/haproxy-health.sock"
# Every process group a server led: a request of an ended lighttpd runs on in
# its group, and stopping the appliance ends it too.
SERVER_GROUPS=""

note() {
  printf '%s: supervisor: %s\n' "$(date '+%F %T')" "$*" >>"$STATE/lighttpd-error.log"
}

# How a process ended, from the status wait gave.
ended_how() {
  if [ "$1" -gt 128 ] && name="$(kill -l $(($1 - 128)) 2>/dev/null)"; then
    printf 'killed by signal %d (%s)' $(($1 - 128)) "$name"
  else
    printf 'exited with status %d' "$1"
  fi
}

start_server() {
  rm -f "$LIGHTTPD_SOCKET" "$LIGHTTPD_RAW_SOCKET"
  setsid setpriv --pdeathsig TERM -- "$LIGHTTPD" -D -f "$CONF" 2>>"$STATE/lighttpd-error.log" {LOCK_FD}>&- &
  SERVER=$!
  SERVER_GROUPS="$SERVER_GROUPS $SERVER"
  SERVER_STARTED=$SECONDS
  SERVER_FAILS=0
  BACKEND_FAILS=0
  KEEPER_STOPS=0
}

start_proxy() {
  rm -f "$HEALTH_SOCKET"
  setsid setpriv --pdeathsig TERM -- "$HAPROXY" -db -f "$PROXY_CONF" \
    >>"$STATE/lighttpd-error.log" 2>&1 </dev/null {LOCK_FD}>&- &
  PROXY=$!
  SERVER_GROUPS="$SERVER_GROUPS $PROXY"
  PROXY_STARTED=$SECONDS
  PROXY_FAILS=0
}

# True when `curl` gets any HTTP answer from the Unix socket $1 within the
# check time ($2: extra curl options).
answers() {
  local socket="$1" code
  shift
  code="$(curl -s -o /dev/null -w '%{http_code}' --max-time "$CHECK_TIME" \
            --unix-socket "$socket" "$@" http://localhost/ 2>/dev/null {LOCK_FD}>&-)" || true
  [ -n "$code" ] && [ "$code" != 000 ]
}

# The keeper: lighttpd's child that holds the backend's socket listening.
keeper() {
  local pid
  for pid in $(cat "/proc/$SERVER/task/$SERVER/children" 2>/dev/null); do
    [ "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" = "$ENTRY --serve " ] && { echo "$pid"; return; }
  done
}

backend_listens() {
  # A listening Unix socket: flags __SO_ACCEPTCON, state unconnected.
  awk -v p="$SOCKET" '$4 == "00010000" && $6 == "01" && $8 == p { found = 1 } END { exit !found }' /proc/net/unix
}

proc_state() {
  local line
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 0
  set -- ${line##*) }
  echo "$1"
}

# Kills a server that does not answer; it is then reaped and started again.
hang_kill() {
  note "$1 (pid $2) has not answered for $CHECKS checks (state $(proc_state "$2")); killing it"
  kill -KILL "$2" 2>/dev/null || true
}

check_servers() {
  if answers "$LIGHTTPD_SOCKET" --haproxy-protocol; then
    SERVER_FAILS=0
  elif [ -n "$SERVER" ] && [ $((SERVER_FAILS += 1)) -ge "$CHECKS" ]; then
    hang_kill lighttpd "$SERVER"
    SERVER_FAILS=0
  fi
  if answers "$HEALTH_SOCKET"; then
    PROXY_FAILS=0
  elif [ -n "$PROXY" ] && [ $((PROXY_FAILS += 1)) -ge "$CHECKS" ]; then
    hang_kill haproxy "$PROXY"
    PROXY_FAILS=0
  fi
  [ -n "$SERVER" ] || return 0
  KEEPER="$(keeper)"
  if [ -n "$KEEPER" ] && backend_listens; then
    BACKEND_FAILS=0
    if [ "$(proc_state "$KEEPER")" = T ]; then
      if [ $((KEEPER_STOPS += 1)) -ge "$CHECKS" ]; then
        note "the entry's backend keeper (pid $KEEPER) has been stopped for $CHECKS checks; killing it for lighttpd to start another"
        kill -KILL "$KEEPER" 2>/dev/null || true
        KEEPER_STOPS=0
      fi
    else
      KEEPER_STOPS=0
    fi
  elif [ $((BACKEND_FAILS += 1)) -ge "$BACKEND_CHECKS" ]; then
    note "lighttpd (pid $SERVER) has had no entry backend listening for $BACKEND_CHECKS checks; killing it"
    kill -KILL "$SERVER" 2>/dev/null || true
    BACKEND_FAILS=0
  fi
}

# Sets DELAY, the wait before the next start of a server that ended $1 s
# after its start, and counts quick ends in the variable named $2: the first
# starts again at once, the next after 1 s, 2, 4 ... up to MAX_BACKOFF.
backoff() {
  local count
  if [ "$1" -ge "$QUICK_END" ]; then
    printf -v "$2" 0
    DELAY=0
    return
  fi
  count=$((${!2} + 1))
  printf -v "$2" %d "$count"
  DELAY=0
  [ "$count" -le 1 ] || DELAY=$((1 << (count > 7 ? 5 : count - 2)))
  [ "$DELAY" -le "$MAX_BACKOFF" ] || DELAY=$MAX_BACKOFF
}

# Reaps server $2 (named $1) if it has ended and logs how; true if it had.
reaped() {
  local state rc how
  state="$(proc_state "$2")"
  [ -z "$state" ] || [ "$state" = Z ] || return 1
  wait "$2" 2>/dev/null
  rc=$?
  how="$(ended_how "$rc")"
  [ "$rc" -ne 127 ] || how="ended"
  local started_var="${3}_STARTED" crashes_var="${3}_CRASHES"
  backoff $((SECONDS - ${!started_var})) "$crashes_var"
  printf -v "${3}_DUE" %d $((SECONDS + DELAY))
  if [ "$DELAY" -eq 0 ]; then
    note "$1 (pid $2) $how; starting it again"
  else
    note "$1 (pid $2) $how, ${!crashes_var} times in a row within $QUICK_END s of its start; starting it again in $DELAY s"
  fi
}

SERVER_CRASHES=0
PROXY_CRASHES=0
SERVER_DUE=0
PROXY_DUE=0
KEEPER=""
# The supervisor's clock: a `sleep` that stopping the appliance ends too.
TIMER=""

# Runs until run.sh is stopped (its traps end everything).
supervise() {
  local ended
  while :; do
    sleep 1 {LOCK_FD}>&- &
    TIMER=$!
    ended=""
    wait -n -p ended $SERVER $PROXY "$TIMER"
    if [ "$ended" = "$TIMER" ]; then
      check_servers
    else
      kill "$TIMER" 2>/dev/null
      wait "$TIMER" 2>/dev/null
    fi
    if [ -n "$SERVER" ] && reaped lighttpd "$SERVER" SERVER; then
      # A keeper the ended server left behind (a stopped one keeps its
      # socket, and the next server would take it for alive).
      [ -z "$KEEPER" ] || kill -KILL "$KEEPER" 2>/dev/null || true
      KEEPER=""
      SERVER=""
      # Request bodies are the server's alone (it sends them on over the
      # backend's socket): what the ended one was buffering is nobody's now.
      find "$STATE/lighttpd-tmp" -mindepth 1 -delete 2>>"$STATE/lighttpd-error.log"
    fi
    if [ -n "$PROXY" ] && reaped haproxy "$PROXY" PROXY; then
      PROXY=""
    fi
    if [ -z "$SERVER" ] && [ "$SECONDS" -ge "$SERVER_DUE" ]; then
      start_server
      note "lighttpd started (pid $SERVER)"
    fi
    if [ -z "$PROXY" ] && [ "$SECONDS" -ge "$PROXY_DUE" ]; then
      start_proxy
      note "haproxy started (pid $PROXY)"
    fi
  done
}
