#!/bin/sh
# The container image, run as a container would be in a fleet: started with podman, answered by
# the skelvo-probe inside it, and stopped by `podman stop`, which must end it in order.
# Usage: image_test.sh IMAGE_DIR (what scripts/image.sh made).
set -eu

out=$1
image=$(cat "$out/image-name")
export CONTAINERS_CONF="$(realpath "$out/containers.conf")"
name="skelvo-image-test-$$"
fail() {
  echo "image test: $*" >&2
  podman logs "$name" >&2 2>&1 || true
  exit 1
}
trap 'podman rm -f "$name" >/dev/null 2>&1 || true' EXIT

[ "$(podman image inspect --format '{{.Config.User}}' "$image")" = "10001:10001" ] ||
  fail "the image does not run as user 10001"
case "$(podman image inspect --format '{{.Config.StopSignal}}' "$image")" in
  SIGTERM | 15) ;;
  *) fail "the image's stop signal is not SIGTERM" ;;
esac

# The host's port 22934 may be held by another test for a while: start again until it is free.
for attempt in $(seq 30); do
  podman rm -f "$name" >/dev/null 2>&1 || true
  podman run -d --name "$name" --runtime runc --network host "$image" >/dev/null
  for wait in $(seq 50); do
    podman logs "$name" 2>&1 | grep -q "This is the dedicated Skelvo server" && break 2
    [ "$(podman inspect --format '{{.State.Running}}' "$name")" = "true" ] || break
    sleep 0.1
  done
  sleep 1
done
podman logs "$name" 2>&1 | grep -q "This is the dedicated Skelvo server" || fail "no banner"

pid=$(podman inspect --format '{{.State.Pid}}' "$name")
[ "$(stat -c %u "/proc/$pid")" = "10001" ] || fail "the server does not run as user 10001"

podman exec "$name" /usr/bin/skelvo-probe 127.0.0.1 || fail "the probe got no answer"

podman stop -t 10 "$name" >/dev/null
status=$(podman inspect --format '{{.State.ExitCode}}' "$name")
[ "$status" = "0" ] || fail "exit status $status after podman stop"
podman logs "$name" 2>&1 | grep -q "^Stopping: every player is disconnected\.$" ||
  fail "the log shows no orderly stop"
echo "image test: $image started, answered the probe, stopped in order"
