#!/bin/sh
# Serves the sample product's data archive for a streamed install: nginx on a free port of 127.0.0.1,
# with the archive in its transport layout from <sample>/server/, and the streamed medium's manifest
# (<sample>/streamed/Installer.mfil) naming that server.
#
#   scripts/serve_sample.sh start <sample folder> [<make_sample_medium>]   prints the server's URL
#   scripts/serve_sample.sh stop <sample folder>
#
# <sample folder> is the folder make_sample_medium wrote (build/sample); the tool defaults to
# build/Installer/make_sample_medium. nginx's configuration, logs and pid file live in
# <sample folder>/nginx/.
set -eu
usage() {
  echo "usage: $0 start <sample folder> [<make_sample_medium>] | stop <sample folder>" >&2
  exit 2
}
[ $# -ge 2 ] || usage
command=$1
sample=$(cd "$2" && pwd)
run="$sample/nginx"
nginx=/usr/sbin/nginx

stop() {
  if [ -f "$run/nginx.pid" ]; then
    pid=$(cat "$run/nginx.pid")
    kill "$pid" 2>/dev/null || true
    # nginx removes its pid file when it has ended.
    tries=0
    while [ -f "$run/nginx.pid" ] && kill -0 "$pid" 2>/dev/null && [ $tries -lt 500 ]; do
      sleep 0.01
      tries=$((tries + 1))
    done
    rm -f "$run/nginx.pid"
  fi
}

case "$command" in
  start)
    tool=${3:-build/Installer/make_sample_medium}
    [ -x "$nginx" ] || { echo "nginx is not installed ($nginx); scripts/setup.sh installs it" >&2; exit 1; }
    [ -d "$sample/server" ] || { echo "$sample/server is missing: run make_sample_medium first" >&2; exit 1; }
    stop
    mkdir -p "$run/tmp"
    attempt=0
    while [ $attempt -lt 20 ]; do
      attempt=$((attempt + 1))
      port=$(( $(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 20000 + 30000 ))
      cat > "$run/nginx.conf" <<CONF
daemon on;
master_process off;
worker_processes 1;
pid $run/nginx.pid;
error_log $run/error.log;
events { worker_connections 256; }
http {
  access_log $run/access.log;
  client_body_temp_path $run/tmp/body;
  proxy_temp_path $run/tmp/proxy;
  fastcgi_temp_path $run/tmp/fastcgi;
  uwsgi_temp_path $run/tmp/uwsgi;
  scgi_temp_path $run/tmp/scgi;
  default_type application/octet-stream;
  keepalive_requests 1000000;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $sample/server;
  }
}
CONF
      # A port taken in the meantime makes nginx fail at once; the next attempt takes another.
      if "$nginx" -e "$run/error.log" -p "$run/" -c "$run/nginx.conf" 2>>"$run/error.log"; then
        url="http://127.0.0.1:$port/"
        "$tool" --manifest "$sample" "$url" || { stop; exit 1; }
        echo "$url"
        exit 0
      fi
    done
    echo "nginx did not start; see $run/error.log" >&2
    exit 1
    ;;
  stop)
    stop
    ;;
  *)
    usage
    ;;
esac
