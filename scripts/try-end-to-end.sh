#!/usr/bin/env bash
# Runs tidewire once end to end on this machine, against a stand-in relay backend on 127.0.0.1 and
# the simulated Messages, in a throw-away home folder: the backend sends one `send-message`, an
# incoming message is put into chat.db, and what came of both is shown. Ends with status 0 only
# when the backend got the send's `message_status` frames and the incoming message's
# `message_received` frame.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD_DIR:-$ROOT/build}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
if [ ! -x "$BUILD/app/tidewire" ] || [ ! -x "$BUILD/tools/tidewire-e2e-world" ]; then
  bash scripts/install-deps.sh
  BUILD_DIR=$BUILD bash scripts/build.sh
fi
WORLD=$BUILD/tools/tidewire-e2e-world
# How long each step may take (seconds); generous, so a busy machine does not fail the run.
WAIT=${TRY_E2E_WAIT:-30}

DEMO=$(mktemp -d "${TMPDIR:-/tmp}/tidewire-demo-XXXXXX")
export HOME=$DEMO TMPDIR=$DEMO/tmp
mkdir -p "$TMPDIR" "$HOME/Library/Messages" "$HOME/Library/Preferences" "$DEMO/run"
chmod 700 "$DEMO/run"
export XDG_RUNTIME_DIR=$DEMO/run
LOG=$HOME/Library/Logs/Tidewire/ScribeKit.log
FRAMES=$DEMO/frames.jsonl
CHAT_DB=$HOME/Library/Messages/chat.db
cleanup() {
  if [ -n "${APP_PID:-}" ]; then kill "$APP_PID" 2>/dev/null || true; wait "$APP_PID" 2>/dev/null || true; fi
  if [ -n "${BACKEND_PID:-}" ]; then kill "$BACKEND_PID" 2>/dev/null || true; wait "$BACKEND_PID" 2>/dev/null || true; fi
}
trap cleanup EXIT

# Waits until FILE holds a line matching the extended regular expression; false after $WAIT s.
wait_for() {
  local file=$1 pattern=$2 i
  for ((i = 0; i < WAIT * 10; i++)); do
    grep -Eq -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The simulated Mac: Messages' database, every permission granted, a configured location with
# monitoring on.
"$WORLD" make-chat-db --db "$CHAT_DB"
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
"$WORLD" backend --port 0 --frames "$FRAMES" --send "$DEMO/send.jsonl" > "$DEMO/backend.out" 2>&1 &
BACKEND_PID=$!
wait_for "$DEMO/backend.out" '^listening ' || { echo "   the backend did not start:"; cat "$DEMO/backend.out"; exit 1; }
URL=$(sed -n 's/^listening //p' "$DEMO/backend.out")
echo "   $URL"

echo "== Starting tidewire (offscreen) against it"
TIDEWIRE_BACKEND_URL=$URL QT_QPA_PLATFORM=offscreen "$BUILD/app/tidewire" > "$DEMO/app.out" 2>&1 &
APP_PID=$!
wait_for "$DEMO/app.out" ' is running' && grep -m1 ' is running' "$DEMO/app.out" | sed 's/^/   /'
wait_for "$FRAMES" '"type":"register"' && echo "   registered as loc-demo; the backend sends one send-message to +15550100001"

echo "== Waiting for Messages to deliver the sent message"
wait_for "$FRAMES" '"hlMessageId":"hl-demo-1".*"status":"delivered"' || echo "   (no delivered status within ${WAIT}s)"
# The monitor has taken its starting point in chat.db before anything new is written there.
wait_for "$LOG" 'MessagesMonitor.startMonitoring\(\) - monitoring loop started' ||
  echo "   (the monitor did not start within ${WAIT}s)"

echo "== An incoming message arrives in Messages"
"$WORLD" insert-incoming --db "$CHAT_DB" --from "+15550100002" --text "Hi, is the shop open today?" | sed 's/^/   /'
wait_for "$FRAMES" '"type":"message_received"' || echo "   (no message_received within ${WAIT}s)"

kill "$APP_PID" 2>/dev/null || true; wait "$APP_PID" 2>/dev/null || true; APP_PID=
kill "$BACKEND_PID" 2>/dev/null || true; wait "$BACKEND_PID" 2>/dev/null || true; BACKEND_PID=

echo
echo "== Frames the backend received"
sed 's/^/   /' "$FRAMES" 2>/dev/null || echo "   (none)"
echo
echo "== Rows in Messages' chat.db"
"$WORLD" show-rows --db "$CHAT_DB"
echo
echo "== What the log says about the two messages"
LINES=$(grep -E 'Received message of type: send-message|AutomationDispatcher - dequeue|Sent JSON: .*message_status|MessagesMonitor.pollForNewMessages\(\) - new message|CRMClient.sendInbound\(\) - Sent' \
  "$LOG" 2>/dev/null || true)
sed -n '1,20{s/^\(.\{0,180\}\).*/   \1/;p}' <<<"$LINES"

echo
echo "== Result"
status=0
check() {
  if grep -Eq -- "$2" "$FRAMES" 2>/dev/null; then echo "   ok      $1"; else echo "   MISSING $1"; status=1; fi
}
check 'register for loc-demo' '"locationId":"loc-demo".*"type":"register"'
check 'message_status "sent" for hl-demo-1' '"hlMessageId":"hl-demo-1","status":"sent","type":"message_status"'
check 'message_status "delivered" for hl-demo-1' '"hlMessageId":"hl-demo-1","status":"delivered","type":"message_status"'
check 'message_received from +15550100002' '"message":"Hi, is the shop open today\?.*"number":"\+15550100002".*"type":"message_received"'
# The rows are read whole before they are searched: a search that stops at its first match must
# not cut the reader off (under pipefail a reader killed by SIGPIPE fails the check).
ROWS=$("$WORLD" show-rows --db "$CHAT_DB")
if grep -Eq 'to +\+15550100001 +"Hello from the CRM" +sent=1 delivered=1' <<<"$ROWS"; then
  echo "   ok      chat.db row sent to +15550100001, delivered"
else
  echo "   MISSING chat.db row sent to +15550100001, delivered"; status=1
fi
echo
echo "Everything of this run is in $DEMO (log: $LOG)"
exit $status
