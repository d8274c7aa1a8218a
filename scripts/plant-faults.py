#!/usr/bin/env python3
"""Plants faults in a scratch copy of the host, one at a time, and shows that the deterministic
simulation finds each within a number of seeds, and that the seed it prints replays the failure.

    scripts/plant-faults.py [--seeds N] [--scratch DIR] [NAME ...]

Each fault is one exact replacement in one file of a copy of HEAD (made with git archive under
the scratch folder, never in this checkout). The copy builds host_simulation alone (ccache
shares the unchanged objects between copies), runs seeds 1..N, takes the first seed that fails,
and runs that seed again on its own: the same rule must break. Prints one table row a fault:
name, seeds to failure, the rule. Exit status 1 when a fault is not found or does not replay.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# name, what it breaks, file, the text replaced (exactly once), its replacement
FAULTS = [
    ("reply-and-limit-both-answer",
     "a call's pending answer no longer remembers that it was answered: the helper's reply and "
     "the time limit both answer",
     "src/channel/pending_call.cpp",
     "  if (replied_.exchange(true, std::memory_order_acq_rel)) return false;\n",
     "  replied_.exchange(true, std::memory_order_acq_rel);\n"),
    ("restore-switches-on-after-off",
     "an \"on\" whose reply comes after a later \"off\" records the tunnel as on, so the next "
     "restore switches on a tunnel the user switched off",
     "src/vpn/helper_backend.cpp",
     "  if (offs_ == offs) vpnOn_ = true;\n",
     "  (void)offs;\n  vpnOn_ = true;\n"),
    ("restore-out-of-order",
     "the restore sends the rules before the forced routing",
     "src/vpn/helper_backend.cpp",
     "  proxy->setForce(dylib_, s.state.value_or(std::string(kRestoredState)), ignore);\n"
     "  if (s.rules) proxy->setRule(dylib_, *s.rules, ignore);\n",
     "  if (s.rules) proxy->setRule(dylib_, *s.rules, ignore);\n"
     "  proxy->setForce(dylib_, s.state.value_or(std::string(kRestoredState)), ignore);\n"),
    ("restore-leaves-out-rules",
     "the restore leaves the rules out",
     "src/vpn/helper_backend.cpp",
     "  if (s.rules) proxy->setRule(dylib_, *s.rules, ignore);\n",
     ""),
    ("off-forgets-when-unreachable",
     "\"off\" records the tunnel as off only when the helper can be reached",
     "src/vpn/helper_backend.cpp",
     "  markOff();  // also when the helper cannot be reached\n"
     "  sendThrough(call, [&](TVXHelperProtocol& proxy) { proxy.iosOff(dylib_, answersAbsent(call)); });\n",
     "  sendThrough(call, [&](TVXHelperProtocol& proxy) {\n"
     "    markOff();\n"
     "    proxy.iosOff(dylib_, answersAbsent(call));\n"
     "  });\n"),
    ("wrong-time-limit-answer",
     "the update channel's time limit answers INSTALL_FAILED instead of TIMEOUT",
     "src/update/in_app_update.cpp",
     "r.error(std::string(kTimeout), std::string(kTimeoutMessage));",
     "r.error(std::string(kInstallFailed), std::string(kTimeoutMessage));"),
    ("token-in-a-log",
     "the helper-mode \"set_token\" writes a line naming the account's uid",
     "src/vpn/helper_backend.cpp",
     "void HelperBackend::setToken(const VPNSettings& s, const Pending& call) {\n",
     "void HelperBackend::setToken(const VPNSettings& s, const Pending& call) {\n"
     "  ports_.console->writeLine(\"setToken for \" + s.uid.value_or(\"\"));\n"),
    # The faults the simulation found in the host, put back one by one.
    ("dead-connection-kept",
     "an invalidated helper connection is kept: every later helper call waits out its limit",
     "src/helper/tvx_xpc.cpp",
     "    made->set(proxy);\n",
     ""),
    ("update-connection-kept",
     "the update channel keeps an invalidated connection: every later update waits out its limit",
     "src/update/in_app_update.cpp",
     "      if (self && self->remote_ == dead) self->remote_ = nullptr;\n",
     "      if (self && self->remote_ == dead) {}\n"),
    ("start-after-off",
     "a start whose configuration is found after a later \"off\" starts the tunnel",
     "src/tunnel/vpn_manager.cpp",
     "      if (self->stops.load() != stopsBefore) {\n",
     "      if (false) {\n"),
    ("two-configurations",
     "a load that finds no configuration while another is being saved makes one more",
     "src/tunnel/vpn_manager.cpp",
     "      if (savesUnderWay_ > 0) {\n",
     "      if (false) {\n"),
    ("installations-overlap",
     "an installation asked for while another runs opens a second administrator prompt",
     "src/helper/tvx_xpc.cpp",
     "  if (platform_.installations == nullptr) return install();\n",
     "  if (true) return install();\n"),
    ("quit-installs",
     "quitting connects, and so installs, when no helper is installed",
     "src/vpn/helper_backend.cpp",
     "  if (!remote() && !xpcService_.helperInstalled()) {\n",
     "  if (false) {\n"),
]

FAILED = re.compile(r'seed (\d+) failed at step (\d+) \(([0-9.]+) s\): rule "([^"]+)": (.*)')


def run(command, cwd, env=None):
    return subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)


def copy_of_head(folder):
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    archive = subprocess.run(["git", "-C", ROOT, "archive", "--format=tar", "HEAD"],
                             stdout=subprocess.PIPE, check=True)
    subprocess.run(["tar", "-x", "-C", folder], input=archive.stdout, check=True)


def plant(folder, path, old, new):
    full = os.path.join(folder, path)
    with open(full) as f:
        text = f.read()
    if text.count(old) != 1:
        raise SystemExit(f"{path}: the text to replace is there {text.count(old)} times, not once")
    with open(full, "w") as f:
        f.write(text.replace(old, new))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", type=int, default=5000)
    parser.add_argument("--scratch", default="/tmp/tvx-planted")
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    chosen = [f for f in FAULTS if not args.names or f[0] in args.names]
    env = dict(os.environ)
    env["CCACHE_BASEDIR"] = args.scratch
    env.setdefault("CCACHE_NOHASHDIR", "1")
    rows = []
    ok = True
    for name, what, path, old, new in chosen:
        folder = os.path.join(args.scratch, name)
        copy_of_head(folder)
        plant(folder, path, old, new)
        build = os.path.join(folder, "build")
        configure = run(["cmake", "-S", folder, "-B", build, "-G", "Ninja",
                         "-DCMAKE_BUILD_TYPE=Release", "-DTVX_BENCH=OFF"], folder, env)
        if configure.returncode != 0:
            raise SystemExit(f"{name}: configure failed\n{configure.stdout[-3000:]}")
        made = run(["cmake", "--build", build, "--target", "host_simulation"], folder, env)
        if made.returncode != 0:
            raise SystemExit(f"{name}: build failed\n{made.stdout[-3000:]}")
        program = os.path.join(build, "tests", "simulation", "host_simulation")
        found = run([program, "--seeds", str(args.seeds)], folder)
        first = FAILED.search(found.stdout)
        if found.returncode == 0 or first is None:
            rows.append((name, f"not found in {args.seeds} seeds", "", what))
            ok = False
            continue
        seed, rule = first.group(1), first.group(4)
        replay = run([program, "--seed", seed], folder)
        again = FAILED.search(replay.stdout)
        replays = replay.returncode != 0 and again is not None and again.group(4) == rule
        ok = ok and replays
        rows.append((name, seed, rule + ("" if replays else " (DOES NOT REPLAY)"), what))
        print(f"{name}: seed {seed}: {rule}: {first.group(5)}", flush=True)
    print()
    print("| planted fault | what it breaks | seeds to failure | rule that caught it |")
    print("|---|---|---|---|")
    for name, seed, rule, what in rows:
        print(f"| `{name}` | {what} | {seed} | {rule} |")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
