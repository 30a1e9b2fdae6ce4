#!/usr/bin/env python3
"""The fields of dist/agones/ that the server and its image depend on.

Usage: fleet_manifests_test.py DIST_AGONES_DIR VERSION. Prints each failed check; exits 1 if any.
"""

import re
import sys

import yaml

HEALTH_PING_SECONDS = 2  # The server's cadence.
PLAYERS = 127
MEMORY_BUDGET_MIB = 256  # What 127 hostile clients cannot push the server past.


def mebibytes(quantity):
    number, unit = re.fullmatch(r"(\d+)(Mi|Gi)", quantity).groups()
    return int(number) * (1024 if unit == "Gi" else 1)


def checks(fleet, scaler, version):
    server = fleet["spec"]["template"]["spec"]
    pod = server["template"]
    container = pod["spec"]["containers"][0]
    game_ports = [p for p in server["ports"] if p["protocol"] == "UDP"]
    args = container["args"]
    metrics_port = args[args.index("--metrics") + 1].rsplit(":", 1)[1]
    annotations = pod["metadata"]["annotations"]
    resources = container["resources"]
    health = server["health"]
    counter = scaler["spec"]["policy"]["counter"]
    return [
        ("a Fleet of agones.dev/v1", fleet["apiVersion"] == "agones.dev/v1"
         and fleet["kind"] == "Fleet"),
        ("one UDP port, 22934 on the node as in the container, Static",
         len(game_ports) == 1 and game_ports[0]["portPolicy"] == "Static"
         and game_ports[0]["containerPort"] == 22934 and game_ports[0]["hostPort"] == 22934),
        ("health on, checked less often than the pings come",
         not health.get("disabled", False)
         and health["periodSeconds"] > HEALTH_PING_SECONDS and health["failureThreshold"] >= 2),
        ("the counter players: capacity 127, starting at 0",
         server["counters"]["players"] == {"count": 0, "capacity": PLAYERS}),
        ("the image make image tags", container["image"] == f"localhost/skelvoserv:{version}"),
        ("scraped where --metrics serves",
         annotations["prometheus.io/scrape"] == "true"
         and annotations["prometheus.io/port"] == metrics_port
         and annotations.get("prometheus.io/path", "/metrics") == "/metrics"
         and any(str(p["containerPort"]) == metrics_port for p in container["ports"])),
        ("CPU and memory requested, memory limited above the budget",
         "cpu" in resources["requests"]
         and mebibytes(resources["requests"]["memory"]) < MEMORY_BUDGET_MIB
         and mebibytes(resources["limits"]["memory"]) > MEMORY_BUDGET_MIB),
        ("a FleetAutoscaler of this fleet",
         scaler["apiVersion"] == "autoscaling.agones.dev/v1"
         and scaler["kind"] == "FleetAutoscaler"
         and scaler["spec"]["fleetName"] == fleet["metadata"]["name"]),
        ("scaled on the counter players, with a buffer below one server's slots",
         scaler["spec"]["policy"]["type"] == "Counter" and counter["key"] == "players"
         and 0 < int(counter["bufferSize"]) < PLAYERS),
        ("capacities in whole servers, the most above the least and the buffer",
         counter["minCapacity"] % PLAYERS == 0 and counter["maxCapacity"] % PLAYERS == 0
         and counter["maxCapacity"] >= counter["minCapacity"] + int(counter["bufferSize"])),
    ]


def main():
    directory, version = sys.argv[1], sys.argv[2]
    with open(f"{directory}/fleet.yaml") as f:
        fleet = yaml.safe_load(f)
    with open(f"{directory}/fleetautoscaler.yaml") as f:
        scaler = yaml.safe_load(f)
    failed = [name for name, holds in checks(fleet, scaler, version) if not holds]
    for name in failed:
        print("not so:", name)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
