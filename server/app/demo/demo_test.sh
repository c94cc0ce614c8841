#!/usr/bin/env bash
# The README's run command on a finished build: lay the demo out on free ports, start
# `tarnval2 /c` as scripts/demo.sh does, send one request over TLS level 3 with the demo's
# client certificate, read the status page, then stop the server with SIGINT.
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
set -m  # the server runs as a job of its own, so SIGINT reaches it instead of being ignored
top=$1
build=$2
work=$(mktemp -d)
pid=
cleanup() {
  [[ -n "$pid" ]] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_ports() {
  python3 - <<'PY'
import socket
a, b = socket.socket(), socket.socket()
a.bind(("127.0.0.1", 0)); b.bind(("127.0.0.1", 0))
print(a.getsockname()[1], b.getsockname()[1])
PY
}
read -r port http_port < <(free_ports)

TARN_PORT=$port TARN_HTTP_PORT=$http_port bash "$top/scripts/demo.sh" "$build" "$work/demo" \
  > "$work/out" 2>&1 < /dev/null &
pid=$!

# Ready once the console reports the database listener's start (bounded).
for _ in $(seq 1 240); do
  grep -q "port $port\.\.\. OK" "$work/out" && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/out"; echo "demo_test: the server ended early" >&2; exit 1; }
  sleep 0.25
done
grep -q "port $port\.\.\. OK" "$work/out" || { cat "$work/out"; echo "demo_test: no start within 60 s" >&2; exit 1; }

tls=$work/demo/tls
client=("$build/bin/tarnclient" --port "$port" --tls 3 --cert "$tls/client-cert.pem"
        --key "$tls/client-key.pem" --ca "$tls/ca-cert.pem" --db 'D:\' --timeout 20000)
answer=$("${client[@]}" sql 'SELECT * FROM customers')
[[ "$answer" == ok ]] || { echo "demo_test: unexpected answer: $answer" >&2; exit 1; }
# A bad statement is an error answer (exit 1) naming the fault.
set +e
error=$("${client[@]}" sql 'SELEKT')
rc=$?
set -e
[[ $rc -eq 1 && "$error" == *SELEKT* ]] || { echo "demo_test: bad statement gave $rc: $error" >&2; exit 1; }
# Without a client certificate the level-3 server refuses the connection.
set +e
"$build/bin/tarnclient" --port "$port" --tls 3 --ca "$tls/ca-cert.pem" --db 'D:\' --timeout 5000 \
  sql 'SELECT 1' > /dev/null 2>&1
rc=$?
set -e
[[ $rc -eq 2 ]] || { echo "demo_test: a client without certificate got exit $rc" >&2; exit 1; }

python3 - "$http_port" <<'PY'
import sys, urllib.request
page = urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/", timeout=20).read().decode("cp1251")
assert "#DBCOUNT#" not in page and "#SYSTIME#" not in page, "markers left unfilled"
assert "statistics" in page
PY

kill -INT "$pid"
for _ in $(seq 1 120); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.25
done
if kill -0 "$pid" 2>/dev/null; then
  cat "$work/out"
  echo "demo_test: SIGINT did not stop the server within 30 s" >&2
  exit 1
fi
set +e
wait "$pid"
rc=$?
set -e
pid=
[[ $rc -eq 0 ]] || { cat "$work/out"; echo "demo_test: the server ended with $rc after SIGINT" >&2; exit 1; }
echo "demo_test: passed"
