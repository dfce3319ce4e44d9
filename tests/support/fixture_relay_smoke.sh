#!/bin/sh
# corvane-fixture-relay as a program: creates its certificates, prints READY, answers a
# registration over TLS trusted through its own CA, and ends on "quit".
set -eu
relay="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkfifo "$dir/in"
"$relay" --cert-dir "$dir/certs" --username alice --token "t+k" <"$dir/in" >"$dir/out" &
pid=$!
exec 3>"$dir/in"
i=0
until grep -q '^READY ' "$dir/out" 2>/dev/null; do
  i=$((i + 1))
  [ "$i" -lt 200 ] || { echo "no READY line"; exit 1; }
  sleep 0.05
done
port=$(sed -n 's/^READY //p' "$dir/out")
for f in ca.pem ca-key.pem server.pem server-key.pem; do
  [ -s "$dir/certs/$f" ] || { echo "missing $f"; exit 1; }
done
answer=$(curl -sS --cacert "$dir/certs/ca.pem" -H 'Content-Type: application/json' \
  --data '{"deviceId":"d"}' "https://localhost:$port/auth/register")
[ "$answer" = '{"username":"alice","token":"t+k","plan":"free"}' ] || { echo "answer: $answer"; exit 1; }
grep -qx 'REGISTER {"deviceId":"d"}' "$dir/out" || { cat "$dir/out"; exit 1; }
# The certificates are reused by a second start.
before=$(cat "$dir/certs/server.pem")
echo quit >&3
wait "$pid"
exec 3>&-
"$relay" --cert-dir "$dir/certs" </dev/null >"$dir/out2"
[ "$before" = "$(cat "$dir/certs/server.pem")" ] || { echo "certificates were replaced"; exit 1; }
grep -q '^READY ' "$dir/out2"
echo ok
