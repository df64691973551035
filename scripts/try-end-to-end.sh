#!/usr/bin/env bash
# Runs tidewire once end to end on this machine, against a stand-in relay backend on 127.0.0.1 and
# the simulated Messages, in a throw-away home folder: the backend sends one `send-message`, an
# incoming message is put into chat.db, and what came of both is shown.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD_DIR:-$ROOT/build}
if [ ! -x "$BUILD/app/tidewire" ] || [ ! -x "$BUILD/tools/tidewire-e2e-world" ]; then
  bash scripts/install-deps.sh
  bash scripts/build.sh
fi
WORLD=$BUILD/tools/tidewire-e2e-world

DEMO=$(mktemp -d "${TMPDIR:-/tmp}/tidewire-demo-XXXXXX")
export HOME=$DEMO TMPDIR=$DEMO/tmp
mkdir -p "$TMPDIR" "$HOME/Library/Messages" "$HOME/Library/Preferences" "$DEMO/run"
chmod 700 "$DEMO/run"
export XDG_RUNTIME_DIR=$DEMO/run
cleanup() {
  [ -n "${APP_PID:-}" ] && kill "$APP_PID" 2>/dev/null && wait "$APP_PID" 2>/dev/null || true
  [ -n "${BACKEND_PID:-}" ] && kill "$BACKEND_PID" 2>/dev/null && wait "$BACKEND_PID" 2>/dev/null || true
}
trap cleanup EXIT

# The simulated Mac: Messages' database, every permission granted, a configured location with
# monitoring on.
"$WORLD" make-chat-db --db "$HOME/Library/Messages/chat.db"
cat > "$HOME/Library/Preferences/com.tidewire.permissions-sim.json" <<'JSON'
{"accessibilityTrusted": true,
 "automation": {"com.apple.MobileSMS": "granted", "com.apple.systemevents": "granted"},
 "running": ["com.apple.MobileSMS", "com.apple.systemevents"]}
JSON
cat > "$HOME/Library/Preferences/com.tidewire.app.json" <<'JSON'
{"crmLocationId": "loc-demo", "messagesMonitoringEnabled": true, "isLoginItem": false}
JSON
# Messages marks what it sends as delivered a moment later.
cat > "$HOME/Library/Preferences/com.tidewire.messages-sim.json" <<'JSON'
{"later": {"afterMs": 500, "isSent": true, "isDelivered": true, "error": 0}}
JSON

# The one outbound action the backend sends once the application has registered.
cat > "$DEMO/send.jsonl" <<'JSON'
{"type":"send-message","hlMessageId":"hl-demo-1","number":"+15550100001","message":"Hello from the CRM","locationId":"loc-demo","conversationId":"conv-demo"}
JSON

echo "== Starting the stand-in backend"
"$WORLD" backend --port 0 --frames "$DEMO/frames.jsonl" --send "$DEMO/send.jsonl" > "$DEMO/backend.out" 2>&1 &
BACKEND_PID=$!
for _ in $(seq 50); do grep -q '^listening ' "$DEMO/backend.out" 2>/dev/null && break; sleep 0.1; done
URL=$(sed -n 's/^listening //p' "$DEMO/backend.out")
echo "   $URL"

echo "== Starting tidewire (offscreen) against it"
TIDEWIRE_BACKEND_URL=$URL QT_QPA_PLATFORM=offscreen "$BUILD/app/tidewire" > "$DEMO/app.out" 2>&1 &
APP_PID=$!
for _ in $(seq 100); do grep -q '"type":"register"' "$DEMO/frames.jsonl" 2>/dev/null && break; sleep 0.1; done
grep -m1 " is running" "$DEMO/app.out" | sed "s/^/   /" || true
sleep 3

echo "== An incoming message arrives in Messages"
"$WORLD" insert-incoming --db "$HOME/Library/Messages/chat.db" --from "+15550100002" --text "Hi, is the shop open today?" | sed 's/^/   /'
sleep 5

kill "$APP_PID" 2>/dev/null; wait "$APP_PID" 2>/dev/null || true; APP_PID=
kill "$BACKEND_PID" 2>/dev/null; wait "$BACKEND_PID" 2>/dev/null || true; BACKEND_PID=

echo
echo "== Frames the backend received"
sed 's/^/   /' "$DEMO/frames.jsonl" 2>/dev/null || echo "   (none)"
echo
echo "== Rows in Messages' chat.db"
"$WORLD" show-rows --db "$HOME/Library/Messages/chat.db"
echo
echo "== What the log says about the two messages"
grep -E 'send-message|hl-demo-1|message_received|MessagesMonitor.*(new message|report)|LoggingInboundSink' \
  "$HOME/Library/Logs/Tidewire/ScribeKit.log" | cut -c1-200 | sed 's/^/   /' | head -n 20 || true
echo
echo "Everything of this run is in $DEMO (log: $HOME/Library/Logs/Tidewire/ScribeKit.log)"
