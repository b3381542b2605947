#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests and benchmarks that need one.
#
#   tools/test-server.sh start [--durable] [--standby sync|async] [--listen ADDR] STATE_DIR
#   tools/test-server.sh stop STATE_DIR
#   tools/test-server.sh kill-primary STATE_DIR     (with a standby: stop -m immediate)
#   tools/test-server.sh promote STATE_DIR          (the standby becomes the primary)
#
# start makes a scratch cluster under /tmp, runs it as an unprivileged user (the postgres system
# user when run as root) on a free private port of 127.0.0.1 and a socket directory of its own,
# with a test role and database whose random password goes to a password file. It writes into
# STATE_DIR:
#   server   the server setting, one line: host=127.0.0.1 port=N dbname=... user=...
#   pgpass   the password file for libpq (PGPASSFILE=STATE_DIR/pgpass), mode 0600
#   admin    the setting of the server's superuser over its socket directory (local logins are
#            trusted there), for tests that make roles and databases of their own
#   root.crt the server's own self-signed certificate (for localhost and 127.0.0.1), which
#            sslrootcert names to check it: the server offers TLS, and takes plain connections
#   control  what stop needs
#   failover the setting naming the primary and then the standby, when there is one:
#            host=127.0.0.1,127.0.0.1 port=N,M dbname=... user=... target_session_attrs=read-write
# The scratch settings trade durability for speed (fsync, synchronous commit and full-page
# writes off); --durable keeps them on, for measurements, and loads pg_stat_statements (when the
# server has it) so that a measurement can count the statements run. --standby adds a streaming
# standby of the primary on a port of its own, synchronous (every commit waits until the standby
# has it) or asynchronous; the primary then keeps synchronous commit on. The servers drop a dead
# client's connection (and its locks) within about 15 s: keepalives after 5 s idle, every 2 s,
# and a TCP user timeout of 10 s. --listen also listens on the IPv4 address ADDR (one of this
# machine's, such as the end of a test's own veth link), taking password logins from its subnet.
#
# stop stops the server and removes the scratch directory and the state files. It is safe to
# run at any time: after a failed start, twice, or when nothing was started.
set -euo pipefail
umask 077

readonly role=histreform_test
readonly database=histreform_test
readonly scratch_pattern=/tmp/histreform-pg.

usage() {
  sed -n '2,32p' "$0" | sed 's/^# \{0,1\}//'
}

fail() {
  echo "test-server: $*" >&2
  exit 1
}

# Runs a command as the user the server runs as.
as_server_user() {
  if [[ -z $run_as ]]; then
    "$@"
  elif command -v runuser >/dev/null 2>&1; then
    runuser -u "$run_as" -- "$@"
  else
    su -s /bin/bash "$run_as" -c "$(printf '%q ' "$@")"
  fi
}

# The directory of the server programs: from PATH, pg_config, or the distribution's place.
find_bindir() {
  local candidates=() dir
  if command -v initdb >/dev/null 2>&1; then
    candidates+=("$(dirname "$(readlink -f "$(command -v initdb)")")")
  fi
  if command -v pg_config >/dev/null 2>&1; then
    candidates+=("$(pg_config --bindir 2>/dev/null || true)")
  fi
  while IFS= read -r dir; do
    candidates+=("$dir")
  done < <(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r)
  for dir in "${candidates[@]}"; do
    if [[ -n $dir && -x $dir/initdb && -x $dir/pg_ctl && -x $dir/postgres ]]; then
      echo "$dir"
      return 0
    fi
  done
  return 1
}

# One value of the control file, read as data (never run as shell).
control_value() {
  local key value
  while IFS='=' read -r key value; do
    if [[ $key == "$1" ]]; then
      echo "$value"
      return 0
    fi
  done <"$2"
  return 1
}

# Stops the server of one data directory, if it runs.
stop_cluster() {
  local data=$1 pid
  [[ -f $data/postmaster.pid ]] || return 0
  if ! as_server_user "$bindir/pg_ctl" stop -D "$data" -m fast -w -t 30 >/dev/null 2>&1; then
    as_server_user "$bindir/pg_ctl" stop -D "$data" -m immediate -w -t 30 >/dev/null 2>&1 || true
  fi
  # Still there (pg_ctl missing or stuck): the postmaster of this data directory, by its pid.
  if [[ -f $data/postmaster.pid ]]; then
    pid=$(head -n 1 "$data/postmaster.pid")
    if [[ $pid =~ ^[0-9]+$ && -r /proc/$pid/cmdline ]] &&
      tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF "$data"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
}

stop_server() {
  local state=$1 control=$1/control scratch
  if [[ ! -f $control ]]; then
    rm -f "$state/server" "$state/pgpass" "$state/admin" "$state/root.crt" "$state/failover"
    return 0
  fi
  scratch=$(control_value scratch "$control" || true)
  bindir=$(control_value bindir "$control" || true)
  run_as=$(control_value run_as "$control" || true)
  # Only a scratch directory this script made is ever removed.
  if [[ $scratch != "$scratch_pattern"* || $scratch == *..* || ! -d $scratch ]]; then
    rm -f "$control" "$state/server" "$state/pgpass" "$state/admin" "$state/root.crt" "$state/failover"
    return 0
  fi
  stop_cluster "$scratch/data"
  stop_cluster "$scratch/standby"
  rm -rf "$scratch"
  rm -f "$control" "$state/server" "$state/pgpass" "$state/admin" "$state/root.crt" "$state/failover"
}

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Starts the server of data directory $1 (log $2) on a random free port: started_port. Another
# process may take a port between the look and the start, so a start that cannot bind tries
# the next.
start_on_free_port() {
  local data=$1 log=$2 tries port
  for tries in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 40001))
    if port_in_use "$port"; then
      continue
    fi
    as_server_user rm -f "$log"
    if (cd "$scratch" && as_server_user "$bindir/pg_ctl" start -D "$data" -l "$log" -w -t 60 \
      -o "-p $port" >/dev/null 2>&1); then
      started_port=$port
      return 0
    fi
    if ! grep -q "could not bind\|could not create any TCP/IP sockets" "$log" 2>/dev/null; then
      fail "the server did not start: $(grep -v '^$' "$log" 2>/dev/null | tail -n 1)"
    fi
  done
  return 1
}

# Adds a streaming standby of the primary on port $1 (the data directory `standby`), synchronous
# or not ($2), and waits until it streams: standby_port.
start_standby() {
  local primary_port=$1 mode=$2 standby=$scratch/standby conninfo
  if ! (cd "$scratch" && as_server_user "$bindir/pg_basebackup" -h "$sockets" -p "$primary_port" \
    -U test_admin -D "$standby" -R -X stream -c fast --no-sync >"$scratch/basebackup.log" 2>&1); then
    fail "the standby could not be copied: $(tail -n 1 "$scratch/basebackup.log")"
  fi
  conninfo="host=$sockets port=$primary_port user=test_admin application_name=standby1"
  echo "primary_conninfo = '$conninfo'" | as_server_user tee -a "$standby/postgresql.auto.conf" \
    >/dev/null
  start_on_free_port "$standby" "$scratch/standby.log" || fail "no free port found for the standby"
  standby_port=$started_port
  if [[ $mode == sync ]]; then
    run_sql "$primary_port" postgres "ALTER SYSTEM SET synchronous_standby_names = 'standby1'" &&
      run_sql "$primary_port" postgres "SELECT pg_reload_conf()" >/dev/null ||
      fail "the standby could not be made synchronous"
  fi
  local want=async tries
  [[ $mode == sync ]] && want=sync
  for tries in $(seq 1 100); do
    if [[ $(run_sql "$primary_port" postgres \
      "SELECT sync_state FROM pg_stat_replication WHERE application_name = 'standby1'" \
      2>/dev/null) == "$want" ]]; then
      return 0
    fi
    sleep 0.1
  done
  fail "the standby does not stream ($want) after 10 s"
}

# One statement as the administrator on port $1, database $2; prints its value.
run_sql() {
  (cd "$scratch" && as_server_user "$psql" -X -q -A -t -v ON_ERROR_STOP=1 -h "$sockets" -p "$1" \
    -U test_admin -d "$2" -c "$3")
}

start_server() {
  local state=$1 durable=$2 standby=$3 listen=$4 bindir scratch data sockets log psql port password
  local standby_port="" started_port
  bindir=$(find_bindir) ||
    fail "PostgreSQL's server programs (initdb, pg_ctl, postgres) were not found; install the package postgresql"
  psql=$bindir/psql
  [[ -x $psql ]] || psql=$(command -v psql) || fail "psql was not found; install postgresql-client"

  run_as=""
  if [[ $(id -u) -eq 0 ]]; then
    id -u postgres >/dev/null 2>&1 ||
      fail "running as root, but there is no postgres system user to run the server as"
    run_as=postgres
  fi

  mkdir -p "$state"
  stop_server "$state"  # whatever an earlier run left
  scratch=$(mktemp -d "${scratch_pattern}XXXXXX")
  printf 'scratch=%s\nbindir=%s\nrun_as=%s\n' "$scratch" "$bindir" "$run_as" >"$state/control"
  # From here on, a failure stops whatever was started and removes it.
  trap 'status=$?; if [[ $status -ne 0 ]]; then stop_server "$state"; fi; exit $status' EXIT
  [[ -z $run_as ]] || chown "$run_as" "$scratch"
  data=$scratch/data
  sockets=$scratch/sockets
  log=$scratch/server.log
  as_server_user mkdir -m 700 "$sockets"

  if ! (cd "$scratch" && as_server_user "$bindir/initdb" -D "$data" -U test_admin \
    --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C --no-sync \
    >"$scratch/initdb.log" 2>&1); then
    fail "initdb failed: $(grep -v '^$' "$scratch/initdb.log" | tail -n 1)"
  fi
  # A certificate of its own, so that TLS (up to verify-full) can be tried on it.
  command -v openssl >/dev/null 2>&1 || fail "openssl was not found; install the package openssl"
  if ! openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$scratch/server.key" \
    -out "$scratch/server.crt" >"$scratch/openssl.log" 2>&1; then
    fail "the server's certificate could not be made: $(tail -n 1 "$scratch/openssl.log")"
  fi
  [[ -z $run_as ]] || chown "$run_as" "$scratch/server.key" "$scratch/server.crt"
  {
    echo "listen_addresses = '127.0.0.1${listen:+,$listen}'"
    echo "ssl = on"
    echo "ssl_cert_file = '$scratch/server.crt'"
    echo "ssl_key_file = '$scratch/server.key'"
    echo "unix_socket_directories = '$sockets'"
    echo "max_connections = 200"
    echo "max_locks_per_transaction = 256"
    # A client gone from the network (its machine off, its link cut) loses its connection, and
    # its locks, within about 15 s.
    echo "tcp_keepalives_idle = 5"
    echo "tcp_keepalives_interval = 2"
    echo "tcp_keepalives_count = 3"
    echo "tcp_user_timeout = 10000"
    if [[ $durable == no ]]; then
      echo "fsync = off"
      # A standby is there to keep what was committed: commits wait as they would on a site.
      [[ -n $standby ]] || echo "synchronous_commit = off"
      echo "full_page_writes = off"
    elif [[ -e $("$bindir/pg_config" --pkglibdir 2>/dev/null || echo "$bindir/../lib")/pg_stat_statements.so ]]; then
      # A measurement counts the statements the server runs.
      echo "shared_preload_libraries = 'pg_stat_statements'"
    fi
  } | as_server_user tee -a "$data/postgresql.conf" >/dev/null

  if [[ -n $listen ]]; then
    echo "host all all samenet scram-sha-256" | as_server_user tee -a "$data/pg_hba.conf" >/dev/null
  fi
  start_on_free_port "$data" "$log" || fail "no free port found for the server"
  port=$started_port

  password=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
  # The password goes on standard input, never on a command line.
  if ! (cd "$scratch" && as_server_user "$psql" -X -q -v ON_ERROR_STOP=1 -h "$sockets" \
    -p "$port" -U test_admin -d postgres >"$scratch/setup.log" 2>&1) <<SQL; then
CREATE ROLE $role LOGIN CREATEDB PASSWORD '$password';
CREATE DATABASE $database OWNER $role;
SQL
    fail "the test role and database could not be made: $(tail -n 1 "$scratch/setup.log")"
  fi
  if [[ -n $standby ]]; then
    start_standby "$port" "$standby"
    printf 'standby_data=%s\n' "$scratch/standby" >>"$state/control"
  fi
  local p
  {
    for p in $port $standby_port; do
      printf '127.0.0.1:%s:*:%s:%s\nlocalhost:%s:*:%s:%s\n' "$p" "$role" "$password" \
        "$p" "$role" "$password"
    done
    [[ -z $listen ]] || printf '%s:%s:*:%s:%s\n' "$listen" "$port" "$role" "$password"
  } >"$state/pgpass"
  chmod 600 "$state/pgpass"
  echo "host=127.0.0.1 port=$port dbname=$database user=$role" >"$state/server"
  echo "host=$sockets port=$port dbname=postgres user=test_admin" >"$state/admin"
  cp "$scratch/server.crt" "$state/root.crt"
  if [[ -n $standby ]]; then
    echo "host=127.0.0.1,127.0.0.1 port=$port,$standby_port dbname=$database user=$role" \
      "target_session_attrs=read-write" >"$state/failover"
    echo "standby ($standby) on 127.0.0.1:$standby_port"
  fi
  trap - EXIT
  echo "test server on 127.0.0.1:$port (state in $state)"
}

case "${1:-}" in
  -h | --help)
    usage
    exit 0
    ;;
  start)
    shift
    durable=no
    standby=""
    listen=""
    while [[ $# -gt 1 ]]; do
      case $1 in
        --durable) durable=yes ;;
        --standby)
          [[ ${2:-} == sync || ${2:-} == async ]] || fail "--standby takes sync or async"
          standby=$2
          shift
          ;;
        --listen)
          [[ ${2:-} =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ ]] || fail "--listen takes an IPv4 address"
          listen=$2
          shift
          ;;
        *) break ;;
      esac
      shift
    done
    [[ $# -eq 1 ]] || fail "usage: test-server.sh start [--durable] [--standby sync|async] [--listen ADDR] STATE_DIR"
    start_server "$1" "$durable" "$standby" "$listen"
    ;;
  kill-primary | promote)
    command=$1
    shift
    [[ $# -eq 1 ]] || fail "usage: test-server.sh $command STATE_DIR"
    [[ -f $1/control ]] || fail "no server was started with state in $1"
    scratch=$(control_value scratch "$1/control")
    bindir=$(control_value bindir "$1/control")
    run_as=$(control_value run_as "$1/control")
    standby_data=$(control_value standby_data "$1/control") || fail "the server has no standby"
    if [[ $command == kill-primary ]]; then
      as_server_user "$bindir/pg_ctl" stop -D "$scratch/data" -m immediate -w -t 30 >/dev/null
    else
      as_server_user "$bindir/pg_ctl" promote -D "$standby_data" -w -t 30 >/dev/null
    fi
    ;;
  stop)
    shift
    [[ $# -eq 1 ]] || fail "usage: test-server.sh stop STATE_DIR"
    run_as=""
    stop_server "$1"
    ;;
  *)
    fail "usage: test-server.sh start|stop|kill-primary|promote ... STATE_DIR (see --help)"
    ;;
esac
