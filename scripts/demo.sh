#!/usr/bin/env bash
# Lays out the demo application folder from a finished build and starts the
# server in it, in the console, in the foreground:
#   scripts/demo.sh BUILD_DIR DEMO_DIR
# The folder gets the program, its libraries and locale/, tarnval2.ini, a
# data folder with dBASE and Paradox tables, the status pages, a registry
# file naming the engine's folder, a share table for the drive mapping, and
# TLS files (a CA, the server's certificate and key, and a certificate and
# key for clients) made with openssl on the first run. Tables and TLS files
# are kept across runs; everything else is laid out afresh.
# Environment: TARN_PORT (database port, 8085), TARN_HTTP_PORT (status
# port, 8080), TARN_DEMO_NO_START=1 (lay out only).
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
demo=$(cd "$2" && pwd)
port=${TARN_PORT:-8085}
http_port=${TARN_HTTP_PORT:-8080}

for p in "$port" "$http_port"; do
  if ! [[ "$p" =~ ^[0-9]+$ ]] || ((p < 1 || p > 65535)); then
    echo "demo: port \"$p\" is not a number from 1 to 65535" >&2
    exit 2
  fi
done
if [[ ! -x "$build/bin/tarnval2" ]]; then
  echo "demo: $build/bin/tarnval2 is missing: build first (bash scripts/tarn.sh run does)" >&2
  exit 1
fi

# The program finds its libraries, locale/ and tarnval2.ini beside itself,
# so it is copied, not linked.
cp -f "$build/bin/tarnval2" "$build"/bin/lib*.so "$demo/"
rm -rf "$demo/locale"
cp -r "$build/bin/locale" "$demo/locale"
mkdir -p "$demo/WWW" "$demo/data" "$demo/tls"
cp -f "$top"/server/app/demo/www/* "$demo/WWW/"

if ! compgen -G "$demo/data/*.dbf" >/dev/null && ! compgen -G "$demo/data/*.db" >/dev/null; then
  "$build/bin/tarn-demo-tables" "$demo/data"
fi

tls=$demo/tls
if [[ ! -s "$tls/client-key.pem" ]]; then
  echo "demo: making TLS files in $tls"
  (
    cd "$tls"
    rm -f ./*.pem ./*.srl ./*.csr
    quiet() { "$@" >/dev/null 2>&1 || { echo "demo: openssl failed: $*" >&2; exit 1; }; }
    quiet openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
      -subj "/CN=Tarnvale demo CA" -keyout ca-key.pem -out ca-cert.pem
    for who in server client; do
      quiet openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=tarnvale-demo-$who" \
        -keyout "$who-key.pem" -out "$who.csr"
      quiet openssl x509 -req -in "$who.csr" -CA ca-cert.pem -CAkey ca-key.pem \
        -CAcreateserial -days 3650 -sha256 -out "$who-cert.pem"
      rm -f "$who.csr"
    done
    chmod 600 ./*-key.pem
  )
fi

cat > "$demo/registry.ini" <<EOF
; The registry of the demo: where the database engine lies.
[SOFTWARE\\Borland\\Database Engine]
DLLPATH = $demo
EOF

# The drive D: of the configuration is the network share \\tarnhost\data,
# which is this data folder here.
cat > "$demo/netconn.ini" <<EOF
; Network shares of the demo and the local folders that hold them.
[Shares]
\\\\tarnhost\\data = $demo/data
EOF

cat > "$demo/tarnval2.ini" <<EOF
; The demo's configuration, written anew by every start of the demo
; (scripts/demo.sh); docs/administration.md describes every key.
[Common]
LogFile = tarnval2.log
LogLevel = 5

[Server]
Port = $port
SecurityLevel = 3
ExecPoolSize = 5
Trace = 1
TraceFile = trace.log

[HTTP]
Enable = 1
Port = $http_port
Folder = WWW

[Security]
CAFile = tls\\ca-cert.pem
CertFile = tls\\server-cert.pem
KeyFile = tls\\server-key.pem
SSLLog = ssl.log

[DriveMapping]
D = \\\\tarnhost\\data
EOF

if [[ "${TARN_DEMO_NO_START:-}" == 1 ]]; then
  exit 0
fi

cat <<EOF
demo folder: $demo
status page: http://127.0.0.1:$http_port/
first request (in another terminal):
  $build/bin/tarnclient --port $port --tls 3 --cert $tls/client-cert.pem \\
    --key $tls/client-key.pem --ca $tls/ca-cert.pem --db 'D:\\' sql 'SELECT * FROM customers'
stop the server with Ctrl+C.

EOF
export TARN_REGISTRY=$demo/registry.ini TARN_NETCONN=$demo/netconn.ini
cd "$demo"
exec ./tarnval2 /c
